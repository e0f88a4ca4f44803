/*
 * Has python3 write property lists of several shapes into a scratch host root, then checks which
 * executable fetch_exe_from_plist_launchable reports for each. Paths go in as the Mac names them,
 * "/p/<name>.plist", and a program that is found comes back mapped under the host root. A list
 * that gives no usable program yields an empty string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "installer/src/installer_utils.h"
#include "support/host_root.h"
#include "support/shell.h"

namespace {

using kelv::testing::host_root;

// Property lists written by python3's plistlib into <root>/p/<name>.plist.
constexpr char kWriter[] = R"PY(
import os, plistlib, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
def put(name, value, fmt=plistlib.FMT_XML):
    with open(os.path.join(d, name + ".plist"), "wb") as f:
        plistlib.dump(value, f, fmt=fmt)
put("both", {"Program": "/opt/t/job", "ProgramArguments": ["/opt/t/other", "-x"]})
put("arguments", {"ProgramArguments": ["/opt/t/first", "-x"]})
put("empty_array", {"Label": "x", "ProgramArguments": []})
put("integer_program", {"Program": 5})
put("integer_argument", {"ProgramArguments": [7]})
put("binary", {"Program": "/opt/t/job"}, plistlib.FMT_BINARY)
put("big", {"Program": "/opt/t/job", "Pad": "x" * (2 << 20)})
text = plistlib.dumps({"Program": "/opt/t/job"})
with open(os.path.join(d, "cut.plist"), "wb") as f:
    f.write(text[: len(text) // 2 + 20])
with open(os.path.join(d, "entities.plist"), "w") as f:
    f.write('<?xml version="1.0"?>\n<!DOCTYPE plist [<!ENTITY p "/opt/t/job">]>\n'
            '<plist version="1.0"><dict><key>Program</key><string>&p;</string></dict></plist>\n')
os.mkfifo(os.path.join(d, "fifo.plist"))
)PY";

TEST(LaunchablePlist, ExecutableIsProgramElseFirstArgumentMapped) {
  host_root root;
  // Most rows expect "", which a file that was not written would also give. The "ok" is echoed
  // after python3 succeeds, so a failed writer stops the test here.
  ASSERT_EQ(kelv::testing::shell("python3 -c " + kelv::testing::quote(kWriter) + " " +
                                 kelv::testing::quote(root / "p") + " && echo ok"),
            "ok");
  // "both" names /opt/t/job as Program and /opt/t/other as first argument, and the Program wins.
  // "big" has a good Program too, but its padding of 2 << 20 = 2097152 characters makes the answer
  // empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"both", root / "opt/t/job"},
      {"arguments", root / "opt/t/first"},
      {"empty_array", ""},
      {"integer_program", ""},
      {"integer_argument", ""},
      {"binary", ""},
      {"big", ""},
      {"cut", ""},
      {"entities", ""},
      {"fifo", ""},  // never opened for a blocking read: the call returns at once
      {"missing", ""},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(kelv::installer::fetch_exe_from_plist_launchable("/p/" + name + ".plist"), expected)
        << name;
  }
}

}  // namespace
