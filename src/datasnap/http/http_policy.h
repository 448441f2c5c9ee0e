#pragma once

// What the HTTP service does that no recording has settled, next to the recorded texts it is built
// around: paths, verbs, answers, texts, session ids. It serves REST, the tunnel and the HTTP layer
// below both. When a capture shows otherwise, this is the file to edit. The tunnel's own choices
// are in tunnel_policy.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/echo.h"

namespace datasnap::http::http_policy {

// --- Paths ------------------------------------------------------------------------------------

/// Context segments (DSContext, RESTContext, the tunnel, CacheContext), matched without regard
/// to letter case and before percent-decoding.
inline constexpr std::string_view kDsContext = "datasnap";
inline constexpr std::string_view kRestContext = "rest";
inline constexpr std::string_view kTunnelContext = "tunnel";
inline constexpr std::string_view kCacheContext = "cache";

/// `GET /datasnap/rest/CloseSession[/]` ends the named session.
inline constexpr std::string_view kCloseSession = "CloseSession";

// --- Verbs and names --------------------------------------------------------------------------

/// Prefixes of the looked-up method name by verb; GET adds none.
inline constexpr std::string_view kPostPrefix = "update";
inline constexpr std::string_view kPutPrefix = "accept";
inline constexpr std::string_view kDeletePrefix = "cancel";
/// A method segment quoted like this (`%22Name%22`) is looked up as it is, with any verb.
inline constexpr char kQuote = '"';

/// A body that is a JSON object with this member, an array, gives one value per element.
inline constexpr std::string_view kParametersMember = "_parameters";

// --- Values -----------------------------------------------------------------------------------

/// A stream element, or a variant byte-array element, must be an integer in this range; the
/// low 8 bits are kept (clients send 0x80..0xFF either way).
inline constexpr int kByteMin = -128;
inline constexpr int kByteMax = 255;

// Missing values: a string is empty, an integer 0, a Boolean false, a stream null, a variant
// Unassigned. A URL segment is refused for a stream and becomes a string variant.

// --- Texts ------------------------------------------------------------------------------------

inline constexpr std::string_view kInvalidJson = "Invalid JSON format";
inline constexpr std::string_view kInvalidTypecast = "Invalid class typecast";

/// The too-many-values text; `method` is the registered remote name.
inline std::string ConsumedOnly(std::string_view method, size_t inputs, size_t received) {
  return "Server method " + std::string(method) + " consumed only " + std::to_string(inputs) +
         " input parameters out of " + std::to_string(received) +
         ". Either call with more parameters or change method definition.";
}

inline std::string NotAnInteger(std::string_view text) {
  return "'" + rtl::Echo(text) + "' is not a valid integer value";
}

inline std::string NotAFloat(std::string_view text) {
  return "'" + rtl::Echo(text) + "' is not a valid floating point value";
}

// --- Answers ----------------------------------------------------------------------------------

inline constexpr std::string_view kServerHeader = "DatasnapHTTPService/2011";
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kBytesContentType = "application/octet-stream";

/// A fixed answer: its status, its reason phrase (empty: the standard one of the status) and its
/// JSON body.
struct Answer {
  int status;
  std::string_view body;
  std::string_view reason = {};
};

/// `GET /datasnap/rest/CloseSession`: the session is closed (a new one is announced).
inline constexpr Answer kSessionClosed{200, R"({"result":[]})"};
/// A call that failed, and a REST request the session machinery could not serve (no memory, no
/// random source): {"error":"<message>"}, with a session.
inline constexpr int kFailedStatus = 500;

/// A REST or tunnel request naming a session that is dead, or never was.
inline constexpr Answer kSessionExpired{403, R"({"SessionExpired":"Session has expired"})",
                                        "Session has expired"};

/// Other paths, unknown contexts, fewer than two REST segments, the cache context: no session.
inline constexpr Answer kNotFound{404, R"({"error":"Not Found"})"};
/// Verbs other than GET, POST, PUT and DELETE (HEAD gets the headers only), DELETE on the tunnel,
/// a Transfer-Encoding other than chunked: no session.
inline constexpr Answer kNotImplemented{501, R"({"error":"Not Implemented"})"};

/// A REST or tunnel request without valid credentials where logins are required.
inline constexpr Answer kUnauthorized{401, R"({"error":"Unauthorized"})"};
inline constexpr std::string_view kBasicChallenge = R"(Basic realm="Vornhold")";
/// A request whose Host header names a host the service is not for.
inline constexpr Answer kMisdirected{421, R"({"error":"Misdirected Request"})"};
/// A request from a web page of an origin the service does not serve.
inline constexpr Answer kOriginRefused{403, R"({"error":"Origin not allowed"})"};
/// Credentials sent on the plain HTTP port while HTTPS is on and basic_over_plain_http refuses
/// them: the connection is closed after the answer.
inline constexpr Answer kPlainCredentials{
    403, R"({"error":"Credentials are refused over plain HTTP; use the HTTPS port"})"};

// Refusals of the HTTP layer; each closes the connection after the answer.
inline constexpr Answer kTooLarge{413, R"({"error":"Request too large"})"};
inline constexpr Answer kHeaderTooLarge{431, R"({"error":"Request header too large"})"};
inline constexpr Answer kBadRequest{400, R"({"error":"Bad Request"})"};
/// A tunnel session beyond a limit: keep-alive.
inline constexpr Answer kBusy{503, R"({"error":"Too many sessions"})"};
/// The service holds too much already (request bodies, a tunnel session's queued writes), or
/// could not start what the request needs. A body refused before it was read closes the
/// connection.
inline constexpr Answer kUnavailable{503, R"({"error":"Service Unavailable"})"};

// --- Sessions ---------------------------------------------------------------------------------

/// An id is three numbers, each drawn from 1..kSessionIdPartMax, joined by dots.
inline constexpr int kSessionIdParts = 3;
inline constexpr uint32_t kSessionIdPartMax = 999999;

/// Query key that names the session; it wins over the Pragma header.
inline constexpr std::string_view kSessionQueryKey = "sid";
/// In the request's Pragma header the id follows this and runs to the next ',' or the end.
inline constexpr std::string_view kPragmaSession = "dssession=";

/// The Pragma header every REST answer (200, 403, 500) carries.
inline std::string SessionPragma(std::string_view id, int64_t expires_ms) {
  return std::string(kPragmaSession) + std::string(id) +
         ",dssessionexpires=" + std::to_string(expires_ms);
}

}  // namespace datasnap::http::http_policy
