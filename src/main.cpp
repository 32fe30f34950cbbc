// vandrel: the database gateway node of the flow engine. The command line takes one required
// option, the configuration file; help and version are answered without starting anything,
// and --check checks the configuration and the peers instead of starting (app/check.h).

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/check.h"
#include "app/version.h"
#include "log/log.h"
#include "worker/zeebe.h"

namespace {

using vandrel::Context;

constexpr const char* kUsage = "Corvex流程db客户端服务";

void PrintHelp() {
  std::printf(
      "NAME:\n"
      "   %s - %s\n\n"
      "USAGE:\n"
      "   %s [global options]\n\n"
      "VERSION:\n"
      "   %s\n\n"
      "GLOBAL OPTIONS:\n"
      "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
      "   --check                 check the configuration and the peers, then exit\n"
      "   --help, -h              show help\n"
      "   --version, -v           print the version\n",
      vandrel::kProgramName, kUsage, vandrel::kProgramName, vandrel::kVersion);
}

struct CommandLine {
  std::optional<std::string> conf;
  bool help = false;
  bool version = false;
  bool check = false;
};

// Options are written "-name", "--name", "-name=value" or "-name value"; parsing stops at
// the first argument that is not an option or after "--".
vandrel::Result<CommandLine> Parse(const std::vector<std::string_view>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // Errors name the option with one dash, whichever form was written.
    const std::string name = "-" + std::string(a);
    if (a == "conf" || a == "c") {
      if (!value) {
        if (i + 1 >= args.size()) return vandrel::Error("flag needs an argument: " + name);
        value = args[++i];
      }
      cl.conf = std::string(*value);
    } else if (a == "help" || a == "h" || a == "version" || a == "v" || a == "check") {
      bool on = true;
      if (value) {
        if (*value == "true" || *value == "1") {
          on = true;
        } else if (*value == "false" || *value == "0") {
          on = false;
        } else {
          return vandrel::Error("invalid boolean value \"" + std::string(*value) + "\" for " +
                                name + ": parse error");
        }
      }
      (a == "check" ? cl.check : a[0] == 'h' ? cl.help : cl.version) = on;
    } else {
      return vandrel::Error("flag provided but not defined: " + name);
    }
  }
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: it writes the environment (see its header).
  vandrel::worker::SetGrpcEnvironment();
  vandrel::log::SetVersion(vandrel::kVersion);
  const Context root = vandrel::NewTagContext(Context(), "__main__");
  const auto entry = vandrel::log::WithContext(root);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto cl = Parse(args);
  if (!cl.ok()) {
    std::printf("Incorrect Usage. %s\n\n", cl.error().message().c_str());
    PrintHelp();
    std::fflush(stdout);
    entry.Log(vandrel::log::kError, cl.error().message());
    return 0;
  }
  if (cl->help) {
    PrintHelp();
    return 0;
  }
  if (cl->version) {
    std::printf("%s version %s\n", vandrel::kProgramName, vandrel::kVersion);
    return 0;
  }
  if (!cl->conf) {
    PrintHelp();
    std::fflush(stdout);
    entry.Log(vandrel::log::kError, "Required flag \"conf\" not set");
    // A check that checked nothing does not pass.
    return cl->check ? 1 : 0;
  }
  if (cl->check) return vandrel::app::RunCheckCommand(*cl->conf);

  vandrel::Error err = vandrel::app::Run(
      root, {vandrel::app::SetConfigFile(*cl->conf), vandrel::app::SetVersion(vandrel::kVersion)});
  if (err) entry.Log(vandrel::log::kError, err.message());
  return 0;
}
