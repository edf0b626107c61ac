// The service manager window refused port 80, as a user without the
// privilege is: the error says how to allow it. The test thread gives up
// the capability to bind such ports while it clicks Start, which is the
// thread that binds; Windows keeps no ports for privileged processes.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "framework/Platform.h"
#include "web/Library.Search.h"
#include "tests/service/Service.Manager.Window.Fixture.h"
#include "tests/support/Http.Test.Client.h"

namespace {

// Without CAP_NET_BIND_SERVICE in this thread's effective set while it
// lives; it stays permitted, so the destructor takes it up again.
class TWithoutBindPrivilege {
 public:
  TWithoutBindPrivilege() : FDropped(SetEffective(false)) {}
  ~TWithoutBindPrivilege() {
    if (FDropped) SetEffective(true);
  }
  TWithoutBindPrivilege(const TWithoutBindPrivilege&) = delete;
  TWithoutBindPrivilege& operator=(const TWithoutBindPrivilege&) = delete;
  bool Dropped() const { return FDropped; }

 private:
  static bool SetEffective(bool aEffective) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    constexpr unsigned bit = 1u << CAP_NET_BIND_SERVICE;
    if (!(data[0].permitted & bit)) return false;
    data[0].effective = aEffective ? data[0].effective | bit : data[0].effective & ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  bool FDropped;
};

TEST_F(ServiceManagerWindowTest, StartRefusedPort80SaysHowToAllowIt) {
  ASSERT_FALSE(PortAcceptsConnections(80)) << "port 80 is taken by another process; run again later";
  std::vector<std::string> errors;
  {
    const TWithoutBindPrivilege unprivileged;
    if (!unprivileged.Dropped()) GTEST_SKIP() << "this process holds no capability to bind port 80 to give up";
    errors = Click("Button1");
  }
  ASSERT_EQ(errors.size(), 1u);
  for (const std::string& expected : {std::string("Cannot listen on port 80: Permission denied"),
                                     std::string("\"/install\""), std::string("\"/port\"")}) {
    EXPECT_NE(errors[0].find(expected), std::string::npos) << expected << " in: " << errors[0];
  }
  EXPECT_EQ(errors[0].find("sudo setcap cap_net_bind_service=+ep " + ExecutablePath().string()) != std::string::npos,
            CapabilityKeepsLibrariesFound())
      << errors[0];
  EXPECT_EQ(LabelText("Label1").rfind("Stopped. ", 0), 0u) << LabelText("Label1");
  EXPECT_TRUE(Click("Button1").empty()) << "with the privilege back, Start serves";
  EXPECT_TRUE(Click("Button2").empty());
}

}  // namespace
