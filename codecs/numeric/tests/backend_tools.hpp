// The command-line tool that decodes each numeric back-end's payload, by
// back-end id: the independent check of what the back-ends write.
#pragma once

namespace qz7::numeric::testing {

inline const char* const kBackendDecoders[] = {
    "xz --format=raw --lzma2=preset=9e -dc",
    "zstd -dc",
    "bzip2 -dc",
    "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))\"",
    "brotli -dc",
};

}  // namespace qz7::numeric::testing
