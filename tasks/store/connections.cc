// Connections: which MCP connections may use the folder, read afresh on every
// call from connections.json (written by the application, never by us).
#include "core/sys/io.h"
#include "tasks/store/codec.h"
#include "tasks/store/internal.h"

namespace korvat::store {
namespace {

json::Decoded<std::map<std::string, Connection>> decode_connections(const json::Value& v) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, Connection> out;
  for (const auto& m : v.members) {
    auto c = codec::decode_connection(m.value);
    if (!c) return tl::unexpected(c.error());
    out[m.key] = std::move(*c);  // a later member of the same name wins
  }
  return out;
}

}  // namespace

StoreResult<std::map<std::string, Connection>> read_connections(const TaskFile& file) {
  // The application keeps the file and may keep it elsewhere behind a link.
  auto bytes = read_whole(file, Links::FollowToRegular);
  if (!bytes) return tl::unexpected(bytes.error());
  auto r = codec::parse_and_decode<std::map<std::string, Connection>>(*bytes, decode_connections);
  if (!r) return tl::unexpected(StoreError::corrupt(file.name + ": " + r.error()));
  return std::move(*r);
}

StoreResult<Connection> Store::check_connection(std::string_view connection_id) const {
  const TaskFile path = connections_path(*this);
  if (!file_exists(path, Links::FollowToRegular))
    return tl::unexpected(StoreError::connection_revoked());
  auto all = read_connections(path);
  if (!all) return tl::unexpected(all.error());
  auto it = all->find(std::string(connection_id));
  if (it == all->end() || it->second.revoked_at) {
    return tl::unexpected(StoreError::connection_revoked());
  }
  return it->second;
}

StoreResult<ClaimScope> Store::claim_scope(std::string_view connection_id) const {
  auto c = check_connection(connection_id);
  if (!c) return tl::unexpected(c.error());
  if (!c->scope) return tl::unexpected(StoreError::invalid(kNoScopeText));
  return *c->scope;
}

}  // namespace korvat::store
