// The router's routes are the rows of the operation table: each row is
// routed, with its body rule, and nothing else is.
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include "bramblecot/service/operations.hpp"

namespace bc::api::detail {
namespace {

TEST(Routes, EveryRowOfTheOperationTableIsRouted) {
  for (const auto& row : service::operations()) {
    std::string path;
    for (const auto segment : service::split_segments(row.path)) {
      path += '/';
      path += segment.starts_with('{') ? std::string_view("1") : segment;
    }
    const auto route = match_route(row.method, path);
    ASSERT_TRUE(route) << row.method << " " << path;
    EXPECT_EQ(route->takes_body, row.takes_body) << row.method << " " << path;
  }
  EXPECT_FALSE(match_route("PATCH", "/v1/settings"));
  EXPECT_FALSE(match_route("GET", "/v2/state"));
}

}  // namespace
}  // namespace bc::api::detail
