#pragma once

#include <string_view>

#include "dataset/data_packet.h"

namespace dataset {

/// Decodes a whole binary data packet (or delta). Strict: a truncated packet, a length that
/// runs past the end, a type we cannot size, field flag 3, metadata that does not end at the
/// data offset, or bytes left after the last record are refused with PacketError. Nothing is
/// allocated from a length field before the bytes it counts are known to be there.
DataPacket ReadPacket(std::string_view bytes);

}  // namespace dataset
