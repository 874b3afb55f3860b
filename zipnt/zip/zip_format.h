// The zip format's signatures, fixed record sizes and field offsets (APPNOTE
// 4.3), named once for the readers, the writers and the salvager.  An
// offset is from the record's first byte, its signature.
#ifndef ZIPNT_ZIP_FORMAT_H_
#define ZIPNT_ZIP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace zipnt {

// Signatures.
const uint32_t kLocalHeader = 0x04034b50;
const uint32_t kCentralHeader = 0x02014b50;
const uint32_t kDataDescriptor = 0x08074b50;
const uint32_t kEndRecord = 0x06054b50;
const uint32_t kZip64EndRecord = 0x06064b50;
const uint32_t kZip64Locator = 0x07064b50;

// Fixed sizes, before any name, extra field or comment.
const size_t kLocalHeaderSize = 30;
const size_t kCentralHeaderSize = 46;
const size_t kEndRecordSize = 22;
const size_t kZip64EndRecordSize = 56;
const size_t kLocatorSize = 20;
// The longest central header: a name, an extra field and a comment of 65535
// bytes each.
const size_t kLongestCentralHeader = kCentralHeaderSize + 3 * 0xffff;
// The longest end record: a comment of 65535 bytes.
const size_t kLongestEndRecord = kEndRecordSize + 0xffff;

// A 32-bit or 16-bit field holding this says "see the Zip64 field".
const uint32_t k32 = 0xffffffffu;
const uint16_t k16 = 0xffffu;

// Methods and general-purpose flags.
const uint16_t kStored = 0, kDeflated = 8;
const uint16_t kDescriptorFlag = 1 << 3, kUtf8Flag = 1 << 11;
// The version of the format that Zip64 needs (4.5).
const uint16_t kVersionZip64 = 45;
// The header ID of the Zip64 extended information extra field.
const uint16_t kZip64Extra = 0x0001;
// zipnt's own block table ("zn"), in central headers only: see records.h.
// Other readers skip an extra block whose ID they do not know.
const uint16_t kBlockTableExtra = 0x6e7a;
const uint8_t kBlockTableVersion = 1;

// Local header fields.
namespace local {
const size_t kVersionNeeded = 4, kFlags = 6, kMethod = 8, kTime = 10, kDate = 12;
const size_t kCrc = 14, kCompressedSize = 18, kSize = 22;
const size_t kNameLength = 26, kExtraLength = 28;
}  // namespace local

// Central header fields.
namespace central {
const size_t kMadeBy = 4, kVersionNeeded = 6, kFlags = 8, kMethod = 10, kTime = 12, kDate = 14;
const size_t kCrc = 16, kCompressedSize = 20, kSize = 24;
const size_t kNameLength = 28, kExtraLength = 30, kCommentLength = 32, kDiskStart = 34;
const size_t kInternalAttributes = 36, kExternalAttributes = 38, kLocalHeaderOffset = 42;
}  // namespace central

// A block of an extra field: its ID, the length of its data, the data.
namespace extra_block {
const size_t kId = 0, kLength = 2, kData = 4;
}  // namespace extra_block

// Data descriptor fields, from after its signature (which may be missing):
// 32-bit sizes, or 64-bit ones for a Zip64 entry.
namespace descriptor {
const size_t kSignatureSize = 4;
const size_t kCrc = 0, kCompressedSize = 4, kSize = 8, kZip64Size = 12;
const size_t kLength = 12, kZip64Length = 20;
}  // namespace descriptor

// End record fields.
namespace end_record {
const size_t kDisk = 4, kDirectoryDisk = 6, kDiskEntries = 8, kEntries = 10;
const size_t kDirectorySize = 12, kDirectoryOffset = 16, kCommentLength = 20;
}  // namespace end_record

// Zip64 end record fields.  kRestSize holds the size of the record from
// byte kRestFrom on.
namespace zip64_end {
const size_t kRestSize = 4, kRestFrom = 12, kDisk = 16, kDirectoryDisk = 20, kDiskEntries = 24;
const size_t kEntries = 32, kDirectorySize = 40, kDirectoryOffset = 48;
}  // namespace zip64_end

// Zip64 end locator fields.
namespace locator {
const size_t kRecordDisk = 4, kRecordOffset = 8, kDisks = 16;
}  // namespace locator

}  // namespace zipnt

#endif  // ZIPNT_ZIP_FORMAT_H_
