// The records an undo record keeps of a file: the transaction's value names in their order of
// progress, the identity's byte layout, the basic information's text form and the part of it
// this platform compares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files/records.h"

namespace zorvik::files {
namespace {

// Ties the stored text of transaction records to their enum values and checks the helpers that
// build, print and compare file metadata. Subphases are addressed by position: index i is cast to
// the enum, turned into text and read back, so the list must follow the enum's declaration order.
// The later tests use plain values built in place, and no file on disk is touched. They fix the
// byte order of an identity, the fields that decide equality, and the role of order in stream
// lists.
TEST(FileRecords, SubphasesAndDirectionsReadBackFromTheirNamesInOrder) {
  const std::vector<std::string> names = {"none",
                                          "staging_intent",
                                          "staging_created",
                                          "staging_remove_intent",
                                          "staging_removed",
                                          "staged",
                                          "displace_intent",
                                          "displaced",
                                          "install_intent",
                                          "installed",
                                          "cleanup_intent",
                                          "cleanup",
                                          "restore_displace_intent",
                                          "restore_displaced",
                                          "restore_install_intent",
                                          "restore_installed",
                                          "restore_remove_intent",
                                          "restore_removed"};
  // Fatal on purpose: with a different count the loop would either cast an index past the last
  // subphase or leave one without a checked name.
  ASSERT_EQ(names.size(), kSubphaseCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto subphase = static_cast<WindowsTransactionSubphase>(i);
    EXPECT_EQ(subphase_text(subphase), names[i]);
    EXPECT_EQ(subphase_from_text(names[i]), subphase);
  }
  // The lookup wants the exact text: an empty string, another case, the mere beginning of a longer
  // name and a trailing space each find nothing.
  for (const char* unknown : {"", "None", "restore", "cleanup "}) EXPECT_FALSE(subphase_from_text(unknown)) << unknown;
  EXPECT_EQ(direction_from_text("forward"), WindowsTransactionDirection::forward);
  EXPECT_EQ(direction_text(WindowsTransactionDirection::rollback), "rollback");
  EXPECT_FALSE(direction_from_text("Rollback"));
  EXPECT_EQ(WindowsTransactionState{}.subphase, WindowsTransactionSubphase::none);
}

TEST(FileRecords, IdentityIsTheDeviceAndTheInodeInLittleEndianBytes) {
  const WindowsFileIdentity identity = file_identity_from(0xfd01, 0x0807060504030201ULL);
  EXPECT_EQ(identity.volume_serial_number, 0xfd01u);
  // The lowest inode byte, 0x01, comes first and 0x08 eighth; the upper eight of the sixteen bytes
  // stay zero.
  EXPECT_EQ(identity.file_id, (std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(identity, file_identity_from(0xfd02, 0x0807060504030201ULL));
  EXPECT_NE(identity, file_identity_from(0xfd01, 0x0807060504030202ULL));
}

TEST(FileRecords, BasicInformationShowsItsFieldsAndComparesWhatCanBeRestored) {
  const WindowsBasicInfo info{-5, 2, 3, 4, 0644};
  // The mode is given in octal but printed in decimal: 0644 is 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(basic_info_text(info),
            "WindowsBasicInfo { creation_time: -5, last_access_time: 2, last_write_time: 3, change_time: 4, "
            "file_attributes: 420 }");
  EXPECT_FALSE(basic_info_readonly(info));
  EXPECT_TRUE(basic_info_readonly(WindowsBasicInfo{0, 0, 0, 0, 0444}));
  // Group and others may write here, yet the file counts as read-only because the owner's write
  // bit is missing.
  EXPECT_TRUE(basic_info_readonly(WindowsBasicInfo{0, 0, 0, 0, 0077}));
  // Birth, access and change time cannot be put back on this platform; they never decide.
  EXPECT_TRUE(same_stable_basic_info(info, WindowsBasicInfo{9, 9, 3, 9, 0644}));
  // Only the write time moves, from 3 to 4, and that alone breaks equality.
  EXPECT_FALSE(same_stable_basic_info(info, WindowsBasicInfo{-5, 2, 4, 4, 0644}));
  EXPECT_FALSE(same_stable_basic_info(info, WindowsBasicInfo{-5, 2, 3, 4, 0640}));
}

TEST(FileRecords, StreamListsAreEqualOnlyPairByPair) {
  const WindowsStreamDigest a{":a:$DATA", 1, std::string(64, 'a')};
  const WindowsStreamDigest b{":b:$DATA", 2, std::string(64, 'b')};
  EXPECT_TRUE(streams_equal({}, {}));
  EXPECT_TRUE(streams_equal({a, b}, {a, b}));
  // The same two entries in another order are not equal, so callers must keep both lists in one
  // order.
  EXPECT_FALSE(streams_equal({a, b}, {b, a}));
  EXPECT_FALSE(streams_equal({a}, {a, b}));
  WindowsStreamDigest resized = a;
  // Name and digest stay the same; the size alone, 3 instead of 1, must make the entries differ.
  resized.bytes = 3;
  EXPECT_FALSE(streams_equal({a}, {resized}));
}

}  // namespace
}  // namespace zorvik::files
