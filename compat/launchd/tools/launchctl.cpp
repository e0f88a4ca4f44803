// kelv-launchctl: the launchctl tool, talking to kelv-launchd for the host root in
// KELV_HOST_ROOT. Forms:
//   launchctl load|unload <plist>
//   launchctl list [<label>]
//   launchctl remove <label>
//   launchctl bootstrap|bootout <domain> <plist>     domain: "system" or "gui/<uid>"
//   launchctl enable <service-target>                "system/<label>" or "gui/<uid>/<label>"
//   launchctl kickstart [-k] <service-target>
// Output as the Mac's tool prints it; a refusal or a missing daemon is one line on standard
// error with a non-zero status (the daemon's status, 64 for a usage error, 3 without a daemon).

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compat/launchd/channel.h"

namespace {

using nlohmann::json;

constexpr int kUsage = 64;
constexpr int kNoDaemon = 3;

int usage(const char* text) {
  std::fprintf(stderr, "Usage: launchctl %s\n", text);
  return kUsage;
}

// A path as given, made absolute against the current folder (links are the daemon's business).
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char folder[4096];
  if (!::getcwd(folder, sizeof folder)) return path;
  return std::string(folder) + "/" + path;
}

bool is_service_target(const std::string& target) {
  const auto slash = target.rfind('/');
  return slash != std::string::npos && slash + 1 < target.size() &&
         (target.rfind("system/", 0) == 0 || target.rfind("gui/", 0) == 0);
}

std::string quoted(const json& value) {
  if (value.is_string()) return "\"" + value.get<std::string>() + "\"";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

void print_dictionary(const json& job) {
  std::printf("{\n");
  for (const auto& [key, value] : job.items()) {
    if (value.is_array()) {
      std::printf("\t\"%s\" = (\n", key.c_str());
      for (const auto& item : value) std::printf("\t\t%s;\n", quoted(item).c_str());
      std::printf("\t);\n");
    } else if (value.is_object()) {
      std::printf("\t\"%s\" = {\n", key.c_str());
      for (const auto& [name, item] : value.items()) {
        std::printf("\t\t\"%s\" = %s;\n", name.c_str(), quoted(item).c_str());
      }
      std::printf("\t};\n");
    } else {
      std::printf("\t\"%s\" = %s;\n", key.c_str(), quoted(value).c_str());
    }
  }
  std::printf("};\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("<subcommand> ...");
  const std::string& command = args[0];
  json request = {{"op", command}};
  if ((command == "load" || command == "unload") && args.size() == 2) {
    request["plist"] = absolute(args[1]);
  } else if (command == "list" && args.size() <= 2) {
    if (args.size() == 2) request["label"] = args[1];
  } else if (command == "remove" && args.size() == 2) {
    request["label"] = args[1];
  } else if ((command == "bootstrap" || command == "bootout") && args.size() == 3) {
    request["domain"] = args[1];
    request["plist"] = absolute(args[2]);
  } else if (command == "enable" && args.size() == 2 && is_service_target(args[1])) {
    request["target"] = args[1];
  } else if (command == "kickstart" &&
             (args.size() == 2 || (args.size() == 3 && args[1] == "-k")) &&
             is_service_target(args.back())) {
    request["target"] = args.back();
    request["kill"] = args.size() == 3;
  } else {
    return usage((command + " <arguments>: see the launchctl manual").c_str());
  }

  auto channel = kelv::compat::launchd::Channel::connect();
  if (!channel) {
    std::fprintf(stderr, "launchctl: cannot reach launchd at %s\n",
                 kelv::compat::launchd::socket_path().c_str());
    return kNoDaemon;
  }
  const auto reply = channel->request(request);
  if (!reply || !reply->body.is_object()) {
    std::fprintf(stderr, "launchctl: no answer from launchd\n");
    return kNoDaemon;
  }
  const json& body = reply->body;
  if (body.contains("error")) {
    const std::string text = body["error"].is_string() ? body["error"].get<std::string>() : "";
    const int status = body.value("status", 1);
    if (command == "list") {
      std::fprintf(stderr, "%s\n", text.c_str());
    } else {
      std::fprintf(stderr, "%s failed: %d: %s\n", command.c_str(), status, text.c_str());
    }
    return status == 0 ? 1 : status;
  }
  if (command == "list" && body.contains("job")) {
    print_dictionary(body["job"]);
  } else if (command == "list") {
    std::printf("PID\tStatus\tLabel\n");
    for (const auto& job : body.value("jobs", json::array())) {
      const int pid = job.value("pid", 0);
      std::printf("%s\t%d\t%s\n", pid > 0 ? std::to_string(pid).c_str() : "-",
                  job.value("status", 0), job.value("label", std::string()).c_str());
    }
  }
  return 0;
}
