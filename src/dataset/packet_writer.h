#pragma once

#include <string>

#include "dataset/data_packet.h"

namespace dataset {

/// Encodes a packet: the header (with the exact data offset), the field descriptors, the
/// dataset properties and the records. Throws PacketError when the structure cannot be
/// encoded (a name over 255 bytes, a fixed value of the wrong size, a length over its prefix,
/// metadata past 64 KiB, a record with the wrong number of cells).
std::string WritePacket(const DataPacket& packet);

}  // namespace dataset
