// Built with -Werror: including the generated installer headers must not warn, although one enum
// value of the installer description is deprecated.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "kelv/common_protocol/depot_extensions.pb.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"

namespace kelv::protocol {
namespace {

// Counts the message itself plus everything nested in it at any depth, so a message with two plain
// nested ones gives 3. The entry types protobuf generates for map fields are nested types too and
// are counted.
int count_messages(const google::protobuf::Descriptor* message) {
  int count = 1;
  for (int i = 0; i < message->nested_type_count(); ++i)
    count += count_messages(message->nested_type(i));
  return count;
}

TEST(InstallerSchemas, RegisterWithTheirImports) {
  // The generated pool knows the schemas linked into this program, under the paths they were
  // compiled with. A lookup returns null for any other name, hence the asserts before the pointers
  // are used.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* extensions = pool->FindFileByName("kelv/common_protocol/depot_extensions.proto");
  const auto* installer = pool->FindFileByName("kelv/common_protocol/installer.proto");
  const auto* manifest = pool->FindFileByName("kelv/common_protocol/manifest.proto");
  ASSERT_NE(extensions, nullptr);
  ASSERT_NE(installer, nullptr);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(extensions->dependency_count(), 0);
  ASSERT_EQ(installer->dependency_count(), 2);
  // A pool holds one descriptor per file, so comparing pointers is enough to prove which file is
  // imported.
  EXPECT_EQ(installer->dependency(0), extensions);
  EXPECT_EQ(installer->dependency(1)->name(), "kelv/common_protocol/updates.proto");
  ASSERT_EQ(manifest->dependency_count(), 1);
  EXPECT_EQ(manifest->dependency(0), installer);

  int messages = 0;
  for (int i = 0; i < installer->message_type_count(); ++i)
    messages += count_messages(installer->message_type(i));
  EXPECT_EQ(messages, 28);
  // Looks the value up by its name as text, because naming the deprecated C++ constant would raise
  // the warning that -Werror turns into a build failure.
  const auto* kext = installer::DriverPackage_Driver_Type_descriptor()->FindValueByName("KEXT");
  ASSERT_NE(kext, nullptr);
  EXPECT_TRUE(kext->options().deprecated());
}

TEST(InstallerSchemas, ValidityFollowsTheDeclaredValues) {
  // Validity means being a declared value, not being made of known bits: 55 and 2147483647 are
  // declared, while 56 and 2147483646, one step away, are not.
  for (int value : {3, 56, 2147483646})
    EXPECT_FALSE(installer::Installer_Launchable_ConditionalMask_IsValid(value));
  for (int value : {0, 55, 2147483647})
    EXPECT_TRUE(installer::Installer_Launchable_ConditionalMask_IsValid(value));
  EXPECT_EQ(installer::Installer_Launchable_ConditionalMask_descriptor()->value_count(), 17);
  for (int value : {4, -1}) {
    EXPECT_FALSE(installer::DriverPackage_Driver_Type_IsValid(value)) << value;
    EXPECT_FALSE(installer::ProcessIdentifier_Type_IsValid(value)) << value;
  }
  // Runs one step past both ends of the range, so a state added as 9 or a gap within 0 to 8 fails
  // here.
  for (int value = -1; value <= 9; ++value) {
    EXPECT_EQ(depot_extensions::ExtensionState_State_IsValid(value), value >= 0 && value <= 8)
        << value;
  }
}

}  // namespace
}  // namespace kelv::protocol
