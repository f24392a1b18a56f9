// The operation table: one row per operation, each reachable by its own
// method and path, parameters filled in and matched back.
#include "bramblecot/service/operations.hpp"

#include <gtest/gtest.h>

#include <set>

#include "bramblecot/util/percent.hpp"

namespace bc::service {
namespace {

// A value of each parameter kind as a client would send it.
std::string sample(std::string_view param) {
  // The argument is the whole segment, braces included, as it stands in the row's path.
  if (param == "{id}") return "0f8fad5b-d9cb-469f-a165-70867728950e";
  if (param == "{n}") return "42";
  // The slash, percent sign, question mark, space and non-ASCII letter survive the round trip only
  // if the path builder encodes them.
  return "a/b%c? é";  // {name}, {snapshot}
}

TEST(Operations, EachRowIsReachedByItsOwnMethodAndPath) {
  std::set<std::string_view> names;
  for (const auto& row : operations()) {
    // Comparing addresses requires the lookup to return this very table row, not an equal copy.
    EXPECT_EQ(&operation(row.op), &row) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;

    std::vector<std::string> params;
    for (const auto segment : split_segments(row.path))
      if (segment.starts_with('{')) params.push_back(sample(segment));
    std::string path;
    // FAIL returns from the test, so a row with two or more parameters ends the loop there.
    switch (params.size()) {
      case 0: path = operation_path(row.op); break;
      case 1: path = operation_path(row.op, {params[0]}); break;
      default: FAIL() << row.name << " has more parameters than a route takes";
    }
    // One trailing slash must not change which row matches.
    for (const auto& candidate : {path, path + "/"}) {
      const auto m = match_operation(row.method, candidate);
      ASSERT_TRUE(m) << row.name << ": " << candidate;
      EXPECT_EQ(m->row->op, row.op) << row.name << ": " << candidate;
      std::vector<std::string> back;
      // Matched parameters are still percent-encoded, so each is decoded before it is compared
      // with the sample.
      for (auto p : m->params) back.push_back(percent::decode_segment(p));
      EXPECT_EQ(back, params) << row.name;
    }
  }
}

TEST(Operations, PathsFillAndMatch) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::optional<Op> op;
  };
  // The literal "summary" must win over the parameter route, while "+7" still reaches get_request,
  // so matching does not insist on plain digits. An empty inner segment, a capital V and HEAD on a
  // GET path all find nothing.
  const Case cases[] = {
      {"GET", "/v1/requests/summary", Op::list_request_summaries},
      {"GET", "/v1/requests/+7", Op::get_request},
      {"GET", "/v1/tunnels/", Op::list_tunnels},
      {"GET", "/v1//tunnels", std::nullopt},
      {"GET", "/V1/tunnels", std::nullopt},
      {"HEAD", "/v1/state", std::nullopt},
      {"OPTIONS", "/v1/state", std::nullopt},
      {"GET", "/v1", std::nullopt},
      {"GET", "/v1/tunnels/x/y/z", std::nullopt},
      {"POST", "/v1/tunnels/x/start", Op::start_tunnel},
      {"DELETE", "/v1/links", Op::unlink_dir},
  };
  for (const auto& c : cases) {
    const auto m = match_operation(c.method, c.path);
    // An empty match becomes nullopt, so it is never dereferenced.
    EXPECT_EQ(m ? std::optional<Op>(m->row->op) : std::nullopt, c.op) << c.method << " " << c.path;
  }
  // Encoding "/" as %2F keeps the name in one segment.
  EXPECT_EQ(operation_path(Op::rename_project, {"a/b%c?"}), "/v1/projects/a%2Fb%25c%3F");
  EXPECT_EQ(operation_path(Op::replay_request, {"7"}), "/v1/requests/7/replay");
  EXPECT_EQ(operation_path(Op::shutdown), "/v1/shutdown");
}

}  // namespace
}  // namespace bc::service
