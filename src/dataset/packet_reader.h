#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "dataset/data_packet.h"

namespace dataset {

/// What a packet may take: 16 times its size and 1 MiB. A record takes 32 bytes and a cell 16
/// (and a long value its size), so small records of two fields, the densest a delta of the
/// table brings, take about 11 times their bytes; records of nothing but null cells take more
/// and are refused once the packet is large. The metadata lies below the data offset, 64 KiB
/// at most.
inline constexpr size_t kPacketBudgetFactor = 16;
inline constexpr size_t kPacketBudgetConstant = size_t{1} << 20;

/// Decodes a whole binary data packet (or delta). Strict: a truncated packet, a length that
/// runs past the end, a type we cannot size, field flag 3, metadata that does not end at the
/// data offset, or bytes left after the last record are refused with PacketError. Nothing is
/// allocated from a length field before the bytes it counts are known to be there, and the
/// whole read takes at most a fixed multiple of the packet's size: a packet that would take
/// more (records of nothing but null cells, by the million) is refused too.
DataPacket ReadPacket(std::string_view bytes);

/// Sees a packet's header, fields and properties before any of its records is read; what it
/// throws ends the read.
using MetadataCheck = std::function<void(const DataPacket& metadata)>;

/// ReadPacket, with `check` called on the packet before its records are read, so that a packet
/// it refuses costs no more than its metadata.
DataPacket ReadPacket(std::string_view bytes, const MetadataCheck& check);

}  // namespace dataset
