// The service's local zone as the PostgreSQL sessions are given it: its name from TZ, and the
// fixed-offset rule used when the server does not know the name.
#include "db/local_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vandrel::db {
namespace {

// Sets TZ for the test and puts the earlier value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", value, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalZoneTest, NameFromTZ) {
  struct Case {
    const char* tz;
    std::string name;
  } cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Asia/Kathmandu", "Asia/Kathmandu"},
      {":/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/posix/America/New_York", "America/New_York"},
      {"CST-8", "CST-8"},  // a POSIX rule, which PostgreSQL reads as well
      {"", "UTC"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(LocalZoneName(), c.name) << c.tz;
  }
}

TEST(LocalZoneTest, FixedOffsetOfTheMoment) {
  constexpr std::time_t kWinter = 1638317109;  // 2021-12-01
  constexpr std::time_t kSummer = 1625097600;  // 2021-07-01
  struct Case {
    const char* tz;
    std::time_t when;
    std::string rule;
  } cases[] = {
      {"Asia/Kathmandu", kWinter, "<+0545>-05:45"},
      {"America/New_York", kWinter, "<-0500>+05:00"},
      {"America/New_York", kSummer, "<-0400>+04:00"},
      {"America/St_Johns", kWinter, "<-0330>+03:30"},
      {"UTC", kWinter, "<+0000>-00:00"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FixedOffsetZone(c.when), c.rule) << c.tz;
  }
}

}  // namespace
}  // namespace vandrel::db
