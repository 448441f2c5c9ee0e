#pragma once

#include <cstdint>

namespace datasnap::http {

/// A number drawn uniformly from [low, high] with the kernel's cryptographic random source, so
/// session ids cannot be guessed from earlier ones.
uint32_t SecureRandom(uint32_t low, uint32_t high);

}  // namespace datasnap::http
