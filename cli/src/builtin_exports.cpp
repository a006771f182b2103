// The components the one-executable qz7 program holds itself: codecs,
// back-ends and readers whose libraries would otherwise be opened for
// almost every run. Components that need large outside libraries (JPEG XL's
// encoder, CharLS, Arrow, libcurl, ICU, the engines) stay shared libraries,
// opened on demand; they run on their own copy of the C++ runtime, so only
// values and return codes cross to them, never exceptions.
#include <iterator>

#include "../../common/src/compression_extra.hpp"
#include "qz7/cli/builtin_exports.hpp"
#include "qz7/plugin_api.hpp"

namespace {

using CodecFactory = qz7::Codec*(const qz7::CodecOptions*);
using PageBuild = std::remove_pointer_t<qz7::PageBuildFn>;
using BundleCreate = std::remove_pointer_t<qz7::BundleCreateFn>;
using BundleExtract = std::remove_pointer_t<qz7::BundleExtractFn>;
using QueryRun = std::remove_pointer_t<qz7::QueryRunFn>;
using QueryableSchema = std::remove_pointer_t<qz7::QueryableSchemaFn>;
using Brotli = std::remove_pointer_t<qz7::detail::ExtraCompressionFn>;
using Zlib = std::remove_pointer_t<qz7::detail::ZlibCodingFn>;
using Bzip2 = std::remove_pointer_t<qz7::detail::Bzip2CodingFn>;
using BrotliDec = std::remove_pointer_t<qz7::detail::BrotliDecodingFn>;

}  // namespace

extern "C" {
CodecFactory qz7_create_ssh_codec, qz7_create_json_codec, qz7_create_osm_codec, qz7_create_log_codec,
    qz7_create_columnar_codec, qz7_create_vcf_codec, qz7_create_jsondoc_codec, qz7_create_qcolumnar_codec,
    qz7_create_qjson_codec, qz7_create_dicom_codec, qz7_create_embed_codec, qz7_create_qjson2_codec;
PageBuild qz7_page_build;
BundleCreate qz7_bundle_create;
BundleExtract qz7_bundle_extract;
QueryRun qz7_cli_query_run;
QueryableSchema qz7_cli_queryable_schema;
Brotli qz7_brotli_encoding;
Zlib qz7_zlib_coding;
Bzip2 qz7_bzip2_coding;
BrotliDec qz7_brotli_decoding;
}

namespace qz7::cli {
namespace {

#define QZ7_BUILTIN(library, symbol) \
  BuiltinExport { library, #symbol, reinterpret_cast<void*>(&symbol) }

const BuiltinExport kBuiltins[] = {
    QZ7_BUILTIN("ssh_codec", qz7_create_ssh_codec),
    QZ7_BUILTIN("ndjson_derive_codec", qz7_create_json_codec),
    QZ7_BUILTIN("osmxml_codec2", qz7_create_osm_codec),
    QZ7_BUILTIN("log_codec", qz7_create_log_codec),
    QZ7_BUILTIN("columnar_codec", qz7_create_columnar_codec),
    QZ7_BUILTIN("vcf_codec", qz7_create_vcf_codec),
    QZ7_BUILTIN("jsondoc_codec", qz7_create_jsondoc_codec),
    QZ7_BUILTIN("qz7_queryable", qz7_create_qcolumnar_codec),
    QZ7_BUILTIN("qz7_queryable", qz7_create_qjson_codec),
    QZ7_BUILTIN("dicom_codec", qz7_create_dicom_codec),
    QZ7_BUILTIN("embed_codec", qz7_create_embed_codec),
    QZ7_BUILTIN("qjson_multi_codec", qz7_create_qjson2_codec),
    QZ7_BUILTIN("qz7_page", qz7_page_build),
    QZ7_BUILTIN("qz7_bundle", qz7_bundle_create),
    QZ7_BUILTIN("qz7_bundle", qz7_bundle_extract),
    QZ7_BUILTIN("qz7_cli_query", qz7_cli_query_run),
    QZ7_BUILTIN("qz7_cli_query", qz7_cli_queryable_schema),
    QZ7_BUILTIN("qz7_compression_extra", qz7_brotli_encoding),
    QZ7_BUILTIN("qz7_zlib", qz7_zlib_coding),
    QZ7_BUILTIN("qz7_bzip2", qz7_bzip2_coding),
    QZ7_BUILTIN("qz7_brotli_decoder", qz7_brotli_decoding),
};

}  // namespace

void use_builtin_components() { use_builtin_exports(kBuiltins, std::size(kBuiltins)); }

}  // namespace qz7::cli
