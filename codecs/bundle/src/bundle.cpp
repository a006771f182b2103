/*
 * Packs many files into one container, and turns a container back into a tar archive or a list of
 * entries. create builds the body in memory while hashing the tar archive its entries would make,
 * and that digest becomes the integrity trailer. extract and read_entries both go through
 * walk_archive, which parses the body, checks each entry and rebuilds the same archive to compare
 * hashes. The tar helpers thus serve both directions: changing a byte they produce makes existing
 * containers fail the comparison.
 */
#include "qz7/bundle.hpp"

#include <map>

#include "qz7/container.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/refusal.hpp"
#include "qz7/text.hpp"
#include "qz7/varint.hpp"

namespace qz7::bundle {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kBlock = 512;

// Keeps empty parts: "a//b" gives "a", "", "b", and "" gives one empty part. is_safe_entry_name
// depends on this to reject doubled and trailing slashes.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// ---- deterministic ustar archive -------------------------------------------------

void put_octal(char* field, size_t width, uint64_t value) {
  // width - 1 octal digits and a NUL.
  std::string digits(width - 1, '0');
  // Fills digits from the right, so 0644 in a field of width 8 becomes "0000644". The value must
  // fit in width - 1 digits, because higher digits are dropped.
  for (size_t i = width - 1; i-- > 0 && value;) {
    digits[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  std::copy(digits.begin(), digits.end(), field);
  field[width - 1] = '\0';
}

void put_size(char* field, uint64_t size) {
  // Eleven octal digits hold values below 8^11, which is 2^33. Entries may reach 2^34 bytes, so
  // the other form is needed.
  if (size < (uint64_t(1) << 33)) {
    put_octal(field, 12, size);
    return;
  }
  // Base-256 form for sizes beyond eleven octal digits.
  field[0] = static_cast<char>(0x80);
  // Stores the size big-endian, lowest byte last: 2^33 puts a 2 in field[7] and zeros in the other
  // bytes after the marker.
  for (int i = 11; i >= 1; --i) {
    field[i] = static_cast<char>(size & 0xFF);
    size >>= 8;
  }
}

Bytes tar_header(const std::string& name, uint64_t size, char type) {
  Bytes h(kBlock, '\0');
  std::copy(name.begin(), name.begin() + static_cast<long>(std::min<size_t>(name.size(), 100)), h.begin());
  put_octal(&h[100], 8, 0644);
  put_octal(&h[108], 8, 0);
  put_octal(&h[116], 8, 0);
  put_size(&h[124], size);
  put_octal(&h[136], 12, 0);  // fixed time: the archive depends only on names and contents
  // The checksum is taken with its own eight bytes set to spaces, so this must come before the sum
  // and the sum before the digits are written.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  h[156] = type;
  // Six characters are copied, so the NUL after "ustar" is included.
  std::copy_n("ustar", 6, &h[257]);
  h[263] = '0';
  h[264] = '0';
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put_octal(&h[148], 7, sum);
  h[155] = ' ';
  return h;
}

// The outer remainder turns a full block into nothing: size 513 needs 511 bytes, sizes 0 and 1024
// need none.
Bytes padding(uint64_t size) { return Bytes((kBlock - size % kBlock) % kBlock, '\0'); }

// Header blocks of one entry (a pax record carries names beyond 100 bytes).
Bytes entry_headers(const std::string& name, uint64_t size) {
  if (name.size() <= 100) return tar_header(name, size, '0');
  std::string body = " path=" + name + "\n";
  // A pax record's length counts its own digits, so it is raised until it fits. A 101-byte name
  // gives a body of 108 bytes; 109 and 110 fail, and 111 matches 3 + 108.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  const std::string record = std::to_string(len) + body;
  Bytes out = tar_header("PaxHeader", record.size(), 'x');
  out += record;
  out += padding(record.size());
  out += tar_header(name.substr(0, 100), size, '0');
  return out;
}

struct Parsed {
  Entry entry;
  Bytes digest;
  Backend backend;
  // Points into the bytes given to parse, which must outlive this object.
  BytesView payload;
};

std::vector<Parsed> parse(BytesView body) {
  if (body.size() < 6 || body.substr(0, 4) != MAGIC || static_cast<unsigned char>(body[4]) != BUNDLE_ID)
    throw QZ7Error("not a bundle container");
  if (static_cast<unsigned char>(body[5]) != kVersion)
    throw QZ7Error("unsupported bundle version " + std::to_string(static_cast<unsigned char>(body[5])));
  std::vector<Parsed> out;
  try {
    Reader r(body, 6);
    // 36 is the sum of the fixed parts of an entry: one byte each for name length, size, backend
    // and payload length, plus 32 for the digest.
    const uint64_t n = r.count(36);
    if (n > kMaxEntries) throw QZ7Error("too many bundle entries");
    for (uint64_t i = 0; i < n; ++i) {
      Parsed p;
      p.entry.name = std::string(r.take(r.varint()));
      if (!is_safe_entry_name(p.entry.name)) throw QZ7Error("unsafe bundle entry name");
      p.entry.size = r.varint();
      if (p.entry.size > kMaxEntryBytes) throw QZ7Error("bundle entry too large");
      p.digest = std::string(r.take(32));
      const uint8_t id = r.byte();
      if (id != static_cast<uint8_t>(B_XZ) && id != static_cast<uint8_t>(B_STORED))
        throw QZ7Error("unknown bundle entry backend");
      p.backend = backend_of_id(id);
      p.payload = r.take(r.varint());
      if (p.backend == B_STORED && p.payload.size() != p.entry.size) throw QZ7Error("bundle entry size mismatch");
      out.push_back(std::move(p));
    }
    if (!r.done()) throw QZ7Error("trailing bytes in bundle container");
  } catch (const QZ7Error&) {
    // Passed on unchanged to keep the specific messages thrown above; other Failure kinds are
    // turned into QZ7Error below.
    throw;
  } catch (const Failure& f) {
    throw QZ7Error("corrupt bundle container (" + f.kind() + ")");
  }
  return out;
}

}  // namespace

bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos || !is_valid_utf8(name)) return false;
  for (const auto& part : components(name))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// "./a//b" becomes "a/b", while "/tmp/f" and "../x/f" both become "f". An empty path or "." gives
// "", which create then refuses.
std::string entry_name_for(const std::string& input_path) {
  std::vector<std::string> kept;
  bool relative = !input_path.empty() && input_path[0] != '/';
  for (const auto& part : components(input_path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") relative = false;
    kept.push_back(part);
  }
  if (kept.empty()) return "";
  if (!relative) return kept.back();
  return join(kept, "/");
}

std::vector<Entry> create(const std::string& output, const std::vector<std::string>& inputs) {
  Bytes body = MAGIC;
  body += static_cast<char>(BUNDLE_ID);
  body += static_cast<char>(kVersion);
  encode_varint(inputs.size(), body);
  Sha256 archive;
  std::vector<Entry> entries;
  // Tar keeps the last of equal names: a repeat of the same bytes is
  // harmless, other bytes under one name would be lost on extraction.
  std::map<std::string, std::pair<std::string, Bytes>> named;  // name -> first input, digest
  for (const auto& path : inputs) {
    const std::string name = entry_name_for(path);
    if (!is_safe_entry_name(name)) throw ValueError("unsafe bundle entry name for " + path);
    if (!is_regular_file(path)) {
      if (!path_exists(path)) throw FileNotFoundError("No such file or directory: '" + path + "'");
      throw OSError("not a regular file: '" + path + "'");
    }
    const Bytes data = read_file(path);
    const Bytes digest = sha256(data);
    // try_emplace leaves an existing record alone, so seen refers to the first input of that name,
    // whose digest is compared next.
    const auto [seen, fresh] = named.try_emplace(name, path, digest);
    if (!fresh && seen->second.second != digest)
      throw ValueError("inputs " + seen->second.first + " and " + path + " would both be the entry " + name +
                       " with other contents (one would be lost on extraction); give them as relative paths");
    // A file entry cannot also be the folder of another entry: extraction
    // would fail on one of them.
    if (fresh) {
      const std::string* clash = nullptr;
      // Looks up each parent folder of the name: for "a/b/c" these are "a" and "a/b".
      for (size_t slash = name.find('/'); slash != std::string::npos && !clash; slash = name.find('/', slash + 1))
        if (auto it = named.find(name.substr(0, slash)); it != named.end()) clash = &it->second.first;
      // The opposite case, an earlier entry inside this name. The map is sorted, so the first key
      // not below "a/" is the only one to test; "a.txt" sorts before it and cannot interfere.
      if (auto it = named.lower_bound(name + "/"); !clash && it != named.end() && it->first.starts_with(name + "/"))
        clash = &it->second.first;
      if (clash)
        throw ValueError("inputs " + *clash + " and " + path + " would be a file and a folder of the same name " +
                         "in the bundle (one would be lost on extraction); give them as relative paths");
    }
    Bytes payload = backend_compress(data, B_XZ, 9);
    Backend backend = B_XZ;
    // Stored form is used when xz saves nothing, which includes empty input. It needs no trial
    // decoding, being the data itself.
    if (payload.size() >= data.size()) {
      payload = data;
      backend = B_STORED;
    } else if (backend_decompress(payload, B_XZ, data.size()) != data) {
      throw ReportedRefusal("bundle entry " + name + " did not decode to its bytes",
                        "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
    }
    encode_varint(name.size(), body);
    body += name;
    encode_varint(data.size(), body);
    body += sha256(data);
    body += static_cast<char>(backend);
    encode_varint(payload.size(), body);
    body += payload;
    // The archive is only hashed here, never written. The pieces and their order must match those
    // of walk_archive.
    archive.update(entry_headers(name, data.size()));
    archive.update(data);
    archive.update(padding(data.size()));
    entries.push_back({name, data.size()});
  }
  // Two zero blocks end a tar archive, and they are part of the hash.
  archive.update(Bytes(2 * kBlock, '\0'));
  body += integrity_trailer(archive.digest());
  AtomicOutput out(output);
  out.write(body);
  out.commit();
  return entries;
}

namespace {

Bytes checked_content(const Parsed& p) {
  Bytes content = p.backend == B_STORED ? Bytes(p.payload) : backend_decompress(p.payload, B_XZ, p.entry.size);
  if (content.size() != p.entry.size || sha256(content) != p.digest)
    throw QZ7Error("bundle entry " + p.entry.name + " does not match its recorded digest");
  return content;
}

// Checks every entry, hands each piece of the tar archive they make to put
// and each entry with its content to take, then compares the archive's
// SHA-256 with the trailer's: the per-entry digests do not cover the names.
template <typename Put, typename Take>
void walk_archive(BytesView body, const std::optional<Bytes>& digest, const std::string& failure, Put put, Take take) {
  Sha256 archive;
  auto piece = [&](BytesView b) {
    archive.update(b);
    put(b);
  };
  // The whole body is parsed before the first piece is emitted, so a malformed container fails
  // with nothing handed to put.
  for (const auto& p : parse(body)) {
    Bytes content = checked_content(p);
    piece(entry_headers(p.entry.name, content.size()));
    piece(content);
    piece(padding(content.size()));
    // Comes last because it gives the content away; the pieces above still need it.
    take(p.entry, std::move(content));
  }
  piece(Bytes(2 * kBlock, '\0'));
  if (digest && archive.digest() != *digest) throw QZ7Error("INTEGRITY CHECK FAILED -- " + failure);
}

}  // namespace

std::vector<std::pair<Entry, std::string>> read_entries(const std::string& input_path) {
  const Bytes data = read_file(input_path);
  const auto [body, digest] = split_integrity(data);
  std::vector<std::pair<Entry, std::string>> out;
  // The archive pieces are discarded, but walk_archive still hashes them, so the names are checked
  // here too.
  walk_archive(
      body, digest, "bundle entries do not match the embedded SHA-256 (corrupt file)", [](BytesView) {},
      [&](const Entry& e, Bytes&& content) { out.emplace_back(e, std::move(content)); });
  return out;
}

std::vector<Entry> extract(const std::string& input_path, const std::string& output_path) {
  const Bytes data = read_file(input_path);
  const auto [body, digest] = split_integrity(data);
  AtomicOutput out(output_path);
  std::vector<Entry> entries;
  walk_archive(
      body, digest, "extracted archive does not match the embedded SHA-256 (corrupt file); output discarded",
      [&](BytesView b) { out.write(b); }, [&](const Entry& e, Bytes&&) { entries.push_back(e); });
  // Reached only if walk_archive did not throw. Pieces are written before the final hash
  // comparison, so committing any earlier could publish an archive that fails it.
  out.commit();
  return entries;
}

}  // namespace qz7::bundle
