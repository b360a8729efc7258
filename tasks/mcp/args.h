// Tool arguments: the record each tool reads its arguments into, the readers
// with their exact refusal texts ("Bad arguments: " and the reader's
// message), and the offset paging shared by list_comments, list_history and
// list_claims.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "tasks/store/error.h"
#include "tasks/store/records.h"
#include "tasks/store/store.h"

namespace korvat::mcp {

inline constexpr std::string_view kBadArgumentsPrefix = "Bad arguments: ";
inline constexpr std::string_view kBadOffsetCursorText =
    "That cursor isn't one this tool returned.";
inline constexpr std::string_view kLimitText = "limit is 1\u201350.";  // en dash
// Also the ceiling, since page_size() cuts a larger limit down to this number instead of refusing
// it.
inline constexpr uint64_t kDefaultPageSize = 100;
// The 50 is spelled out in kLimitText too, so change the two together.
inline constexpr uint64_t kMaxIssuePage = 50;

struct Nothing {};

// Absent leaves false, but an explicit null is refused, unlike the field of the same name in
// ListIssuesArgs.
struct IncludeArchived {
  bool include_archived = false;
};

struct IdArg {
  std::string id;
};

struct ListIssuesArgs {
  std::optional<std::vector<store::Status>> status;
  std::optional<std::string> assignee;
  std::optional<std::string> label;
  std::optional<std::string> project;
  std::optional<std::string> text;
  bool include_archived = false;
  std::optional<std::string> cursor;
  // Only the type is checked when this is read: 1000 gets through the reader, so the 1 to 50 range
  // has to be enforced by whoever uses the record.
  std::optional<uint64_t> limit;
};

struct PageArgs {
  std::string id;
  std::optional<std::string> cursor;
  std::optional<uint64_t> limit;
};

struct CommentArgs {
  std::string id;
  std::string body;
  std::optional<std::string> parent_id;
  std::optional<std::string> idempotency_key;
};

struct ProjectArgs {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> key;
};

struct LabelArgs {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> color;
};

struct ArchiveArgs {
  std::string id;
  // The 0 is only the initial value of the record. The reader refuses arguments without this
  // member, so a 0 seen after a successful parse was sent by the caller.
  uint64_t expected_revision = 0;
};

struct ClaimArgs {
  std::vector<std::string> paths;
  std::string intent;
};

struct ReleaseArgs {
  // A null reads as no list, which stays distinct from an empty list.
  std::optional<std::vector<std::string>> paths;
};

struct ListClaimsArgs {
  std::optional<std::string> cursor;
  std::optional<uint64_t> limit;
};

// Each reads an arguments object; a misfit is Invalid "Bad arguments: ...".
store::StoreResult<Nothing> parse_nothing(const json::Value& args);
store::StoreResult<IncludeArchived> parse_include_archived(const json::Value& args);
store::StoreResult<IdArg> parse_id_arg(const json::Value& args);
store::StoreResult<ListIssuesArgs> parse_list_issues_args(const json::Value& args);
store::StoreResult<PageArgs> parse_page_args(const json::Value& args);
// Fills the store's own record, in which a clearable field tells absent, null and a value apart.
store::StoreResult<store::SaveIssue> parse_save_issue(const json::Value& args);
store::StoreResult<CommentArgs> parse_comment_args(const json::Value& args);
store::StoreResult<ProjectArgs> parse_project_args(const json::Value& args);
store::StoreResult<LabelArgs> parse_label_args(const json::Value& args);
store::StoreResult<ArchiveArgs> parse_archive_args(const json::Value& args);
store::StoreResult<ClaimArgs> parse_claim_args(const json::Value& args);
store::StoreResult<ReleaseArgs> parse_release_args(const json::Value& args);
store::StoreResult<ListClaimsArgs> parse_list_claims_args(const json::Value& args);

// Invalid "limit is 1–50." (list_issues).
store::StoreError limit_error();

// The offset cursor: base64url (no padding) of "offset:" and the index.
std::string encode_offset_cursor(uint64_t offset);
// Gives nullopt for text it can't read as an offset. It knows nothing of the list, so an offset
// beyond the end still decodes and paginate() deals with it.
std::optional<uint64_t> decode_offset_cursor(std::string_view cursor);

// Page size of the offset-paged tools: absent 100, 0 -> 1, above 100 -> 100.
uint64_t page_size(std::optional<uint64_t> limit);

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
};

// Copies one page out of the full list. The cursor holds a bare index, so items added or removed
// before that index between two calls shift what the next page shows.
template <class T>
store::StoreResult<Page<T>> paginate(const std::vector<T>& items,
                                     const std::optional<std::string>& cursor,
                                     std::optional<uint64_t> limit) {
  uint64_t offset = 0;
  if (cursor) {
    auto decoded = decode_offset_cursor(*cursor);
    if (!decoded)
      return tl::unexpected(store::StoreError::invalid(std::string(kBadOffsetCursorText)));
    offset = *decoded;
  }
  Page<T> page;
  uint64_t size = page_size(limit);
  // An offset at or past the end is no error: the page stays empty and has no next cursor, which
  // ends the caller's loop. The test also keeps the subtraction below from wrapping.
  if (offset < items.size()) {
    // Compares the size with what is left rather than adding first, so a huge offset can't
    // overflow. With 3 items, offset 2 and size 2, one item is left and end is 3.
    uint64_t end = offset + std::min<uint64_t>(size, items.size() - offset);
    page.items.assign(items.begin() + static_cast<std::ptrdiff_t>(offset),
                      items.begin() + static_cast<std::ptrdiff_t>(end));
    // Set only while items remain, so a list that ends exactly on a page boundary doesn't send the
    // caller to an empty page.
    if (end < items.size()) page.next_cursor = encode_offset_cursor(end);
  }
  return page;
}

}  // namespace korvat::mcp
