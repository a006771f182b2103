// Two layouts of the dicom codec for files whose pixels the frames layout
// cannot read as they stand: encapsulated pixel data (each fragment kept
// exactly as it is, the item headers as lengths), and the deflated transfer
// syntax (the data set inflated and coded by the other layouts, deflated
// again on decode with the settings found to give the original stream).
#pragma once
#include <functional>

#include "qz7/codec_kit.hpp"

namespace qz7::dicom {

// False, with nothing written, when the file has no encapsulated pixel
// data whose items read.
bool encode_encapsulated(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats);
void decode_encapsulated(const StreamSet& in, Reader& meta, kit::Output& out, int version);

// The other layouts, applied to the file with its data set inflated.
using InnerEncode = std::function<void(BytesView, kit::MetaWriter&, StreamSet&, Stats&)>;
using InnerDecode = std::function<void(const StreamSet&, Reader&, kit::Output&)>;

// False, with nothing written, when the file is not deflated or no deflate
// setting tried gives its stream back.
bool encode_deflated(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats, const InnerEncode& inner);
void decode_deflated(const StreamSet& in, Reader& meta, kit::Output& out, const InnerDecode& inner);

}  // namespace qz7::dicom
