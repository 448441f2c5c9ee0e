#pragma once

#include <algorithm>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "datasnap/http/body_budget.h"

namespace datasnap::http {

/// The error a body read ends with when the service's body budget has no room for its bytes.
boost::system::error_code OverBudgetError();

/// A request body as the parser reads it (a Beast Body): its bytes and what they take of the
/// service's budget. Before its bytes come it reserves at most `reserve` bytes, whatever length
/// the header declares, and grows towards that length as they arrive, so a header alone never
/// makes the service hold much. The memory it takes is charged before it is taken, as the bytes
/// arrive, whatever length was declared.
struct RequestBody {
  struct value_type {
    std::string bytes;
    BodyBudget::Charge charge;
    /// The most reserved before the bytes come.
    size_t reserve = 64 * 1024;
  };

  static std::uint64_t size(const value_type& body) { return body.bytes.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length) {
        if (*length > body_.bytes.max_size()) {
          ec = boost::beast::http::error::buffer_overflow;
          return;
        }
        declared_ = static_cast<size_t>(*length);
      }
      const size_t first = std::min(declared_, body_.reserve);
      if (!body_.charge.Reserve(first)) {
        ec = OverBudgetError();
        return;
      }
      body_.bytes.reserve(first);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::string& bytes = body_.bytes;
      size_t extra = boost::beast::buffer_bytes(buffers);
      if (extra > bytes.max_size() - bytes.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      size_t needed = bytes.size() + extra;
      size_t capacity = bytes.capacity();
      // Doubling, but never past the declared length.
      if (needed > capacity) capacity = std::max(needed, std::min(capacity * 2, declared_));
      // The memory taken is what counts: a chunked body's room ahead is charged too.
      if (!body_.charge.Reserve(capacity)) {
        ec = OverBudgetError();
        return 0;
      }
      if (capacity > bytes.capacity()) bytes.reserve(capacity);
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    /// The header's Content-Length; unbounded for a chunked body.
    size_t declared_ = static_cast<size_t>(-1);
  };
};

}  // namespace datasnap::http
