/*
 * Converts the account, daemon and persistent-URL records to and from JSON, and keeps two of them
 * in files. Each record has one table pairing JSON names with struct members; decode reads through
 * that table and the write methods here write through the same one, so a member added to it takes
 * part in both directions. The file functions join these conversions to the shared file helpers
 * and add the path to their errors. The two files differ on failure: unreadable credentials become
 * an empty record, while an unreadable daemon file is an error the caller must handle.
 */
#include "bramblecot/records/account.hpp"

#include "bramblecot/records/config.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/records/member_table.hpp"

namespace bc {

using namespace records::detail;

namespace {

// account.json and daemon.json hold secrets: written owner-only through a
// temporary file beside them, so a failed write never leaves a torn file.
// daemon.json lives only as long as its process: a crash may lose it.
void write_file(const std::string& text, const std::filesystem::path& path, bool durable) {
  try {
    replace_file(path, text, 0600, durable);
  } catch (const Error& e) {
    // Only an Error gains the path as context; an exception of another type passes through
    // unchanged.
    throw e.context("cannot write " + path.string());
  }
}

std::string read_text(const std::filesystem::path& path) {
  try {
    return read_text_file(path);
  } catch (const Error& e) {
    throw e.context("cannot read " + path.string());
  }
}

// Like the other tables here, built on the first call and shared by later ones; the language makes
// that first initialisation happen once even when several threads arrive together. No member is
// Required, so a file holding only some of them still decodes.
const Table<Credentials>& credentials_table() {
  static const Table<Credentials> t = {
      member("api_base", &Credentials::api_base, Absent::Default, Emit::WhenSet),
      member("api_key", &Credentials::api_key, Absent::Default, Emit::WhenSet),
      member("email", &Credentials::email, Absent::Default, Emit::WhenSet),
      member("base_domain", &Credentials::base_domain, Absent::Default, Emit::WhenSet),
  };
  return t;
}

// host alone is not Required: a daemon.json without it still decodes, while one without port or
// token does not.
const Table<DaemonInfo>& daemon_table() {
  static const Table<DaemonInfo> t = {
      member("port", &DaemonInfo::port, Absent::Required),
      member("token", &DaemonInfo::token, Absent::Required),
      member("pid", &DaemonInfo::pid, Absent::Required),
      member("version", &DaemonInfo::version, Absent::Required),
      member("started_at", &DaemonInfo::started_at, Absent::Required),
      member("host", &DaemonInfo::host, Absent::Default),
  };
  return t;
}

const Table<AccountState>& account_state_table() {
  static const Table<AccountState> t = {
      member("api_base", &AccountState::api_base, Absent::Required),
      member("signed_in", &AccountState::signed_in, Absent::Required),
      member("email", &AccountState::email, Absent::None),
      member("urls", &AccountState::urls, Absent::None),
      member("base_domain", &AccountState::base_domain, Absent::None),
      member("error", &AccountState::error, Absent::None),
  };
  return t;
}

const Table<PersistentUrl>& persistent_url_table() {
  static const Table<PersistentUrl> t = {
      member("id", &PersistentUrl::id, Absent::Required),
      member("name", &PersistentUrl::name, Absent::Required),
      member("hostname", &PersistentUrl::hostname, Absent::Required),
      member("url", &PersistentUrl::url, Absent::Required),
      member("origin_port", &PersistentUrl::origin_port, Absent::Required),
      member("host_header", &PersistentUrl::host_header, Absent::None),
      member("created_at", &PersistentUrl::created_at, Absent::Required),
  };
  return t;
}

const Table<CreatedUrl>& created_url_table() {
  // The flattened entry writes the members of r.url straight into the object being written, so id,
  // name and the rest stand beside tunnel_token and tunnel_id. The "url" in the output is
  // therefore PersistentUrl's own string, not a nested record. The entry covers writing only;
  // reading the same shape back is done by hand in CreatedUrl::decode.
  static const Table<CreatedUrl> t = {
      flattened<CreatedUrl>([](const CreatedUrl& r, json::Writer& w) {
        records::detail::write_members(w, r.url, persistent_url_table());
      }),
      member("tunnel_token", &CreatedUrl::tunnel_token, Absent::Required),
      member("tunnel_id", &CreatedUrl::tunnel_id, Absent::Required),
  };
  return t;
}

}  // namespace

// ---- Credentials -----------------------------------------------------------

Credentials Credentials::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct Credentials", credentials_table());
}
void Credentials::write(json::Writer& w) const { write_object(w, *this, credentials_table()); }

// A caller cannot tell a missing file from a damaged one: both give empty Credentials.
Credentials read_credentials_file(const std::filesystem::path& path) {
  // Anything short of a readable, valid file means signed out; the next
  // account change rewrites the file whole.
  try {
    return Credentials::from_text(read_text(path));
  } catch (const std::exception&) {
    return Credentials{};
  }
}

void write_credentials_file(const Credentials& creds, const std::filesystem::path& path) {
  // Durable, unlike the daemon file: credentials lost in a crash would read back as signed out.
  write_file(records::to_pretty(creds), path, true);
}

// ---- DaemonInfo ------------------------------------------------------------

DaemonInfo DaemonInfo::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct DaemonInfo", daemon_table());
}
void DaemonInfo::write(json::Writer& w) const { write_object(w, *this, daemon_table()); }

// Only JSON null means "no daemon"; any other value has to decode as a DaemonInfo, so a malformed
// one is an error and not an empty result.
std::optional<DaemonInfo> daemon_info_or_null_from_value(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return DaemonInfo::from_value(v);
}
std::optional<DaemonInfo> daemon_info_or_null_from_text(std::string_view text) {
  // Parsed here instead of through from_text, since null must be caught before decode looks for
  // the members.
  json::Value v = json::parse(text);
  if (v.is_null()) return std::nullopt;
  return DaemonInfo::decode(v, Ctx::text());
}

// Lets every failure through, a missing file included, unlike read_credentials_file.
DaemonInfo read_daemon_file(const std::filesystem::path& path) { return DaemonInfo::from_text(read_text(path)); }

void write_daemon_file(const DaemonInfo& info, const std::filesystem::path& path) {
  write_file(records::to_pretty(info), path, false);
}

// ---- AccountState, PersistentUrl, CreatedUrl -------------------------------

AccountState AccountState::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct AccountState", account_state_table());
}
void AccountState::write(json::Writer& w) const { write_object(w, *this, account_state_table()); }

PersistentUrl PersistentUrl::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct PersistentUrl", persistent_url_table());
}
void PersistentUrl::write(json::Writer& w) const { write_object(w, *this, persistent_url_table()); }

std::string persistent_urls_to_json(const std::vector<PersistentUrl>& list) {
  return records::list_to_compact(list);
}
std::vector<PersistentUrl> persistent_urls_from_value(const json::Value& v) {
  return records::list_from_value<PersistentUrl>(v);
}
std::vector<PersistentUrl> persistent_urls_from_text(std::string_view text) {
  return records::list_from_text<PersistentUrl>(text);
}

CreatedUrl CreatedUrl::decode(const json::Value& v, const Ctx& ctx) {
  constexpr std::string_view kExpecting = "struct CreatedUrl";
  // Checked by hand, because this decode calls read_members directly and does not go through
  // read_struct.
  if (!v.is_object()) json::invalid_type(v, kExpecting);
  CreatedUrl r;
  SetAside rest;
  // First of two passes over one flat object: it takes the tunnel members and puts those it does
  // not know into rest, from which the second pass fills r.url. Input lacking both tunnel_id and
  // hostname thus fails on tunnel_id, before hostname is looked for.
  read_members(r, v, ctx, kExpecting, created_url_table(), &rest);
  after_object(v, [&] {
    // Ctx::buffered() replaces ctx because these members come from the set-aside copy, not
    // directly from the input.
    read_members(r.url, object_of(rest), Ctx::buffered(), "struct PersistentUrl", persistent_url_table());
  });
  return r;
}

// No conversion is made: 42 and null give nullopt, while "" gives a present, empty string.
std::optional<std::string> json_string_member(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

}  // namespace bc
