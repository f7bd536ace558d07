// The host calls while no server is hosted here.
#include "fixture.hpp"

namespace korvan::backend::test {
namespace {

class NoHostTest : public BackendFixture {};

TEST_F(NoHostTest, HostCallsAnswerTheStoppedHost) {
  // Planted so that the null "error" after HostStop proves something: with no earlier failure, a
  // stop that clears nothing would pass the check too.
  b_->last_host_error = "port_in_use:40000";

  // Pairs a request with the exact error text it must be refused with; the text is also the
  // failure message, so it names the row.
  const std::pair<Request, std::string> refused[] = {
      {req::HostPassword{}, "host"},
      {req::HostReach{}, "not_running"},
      {req::HostPort{1023}, "port"},
  };
  for (const auto& [r, error] : refused) {
    const auto a = call(r);
    ASSERT_FALSE(a) << error;
    EXPECT_EQ(a.error().text(), error);
  }
  for (const Request& r : {Request(req::ServiceServer{}), Request(req::PartyCount{})}) {
    const auto a = call(r);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_null());
  }
  // Stopping forgets the last failure.
  const auto after_stop = call(req::HostStop{});
  ASSERT_TRUE(after_stop);
  EXPECT_TRUE(after_stop->find("error")->is_null());
}

}  // namespace
}  // namespace korvan::backend::test
