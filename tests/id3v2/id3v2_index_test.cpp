// The frame index and the tag object, in memory (no file involved).

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"

using namespace velmora;

namespace {

// The message of the ERangeError that `f` raises, or a marker when it raises nothing.
std::string RangeErrorOf(const std::function<void()>& f) {
    // Only ERangeError is caught. Another exception passes through and fails the calling test
    // instead of being taken for a range error.
    try {
        f();
    } catch (const ERangeError& e) {
        return e.Message();
    }
    // The marker differs from the real message, so a comparison with that message fails when the
    // call raises nothing.
    return "(nothing raised)";
}

}  // namespace

// Lower-case letters are converted before the ID is stored; an ID with any other character, or
// with a length other than four, is refused without adding a record.
TEST(FrameIndex, AddFrameAcceptsFourUpperCaseLettersOrDigits) {
    struct Case {
        std::string id;
        std::string stored;  // empty: refused
    };
    // The characters @ [ ` { / : stand directly before or after the ranges A-Z, a-z and 0-9 in
    // ASCII, so a bound that is off by one shows here. Two literals are split before the digit 1,
    // because the compiler would otherwise read it as part of the octal or hexadecimal escape. The
    // ID with a zero byte needs its explicit length 4, or the string would end after "TP".
    const std::vector<Case> cases = {
        {"TPE1", "TPE1"},
        {"tpe1", "TPE1"},
        {"TiT2", "TIT2"},
        {"0000", "0000"},
        {"ZZZZ", "ZZZZ"},
        {"TPE", ""},
        {"TPE12", ""},
        {"", ""},
        {"TP 1", ""},
        {"TP-1", ""},
        {std::string("TP\0"
                     "1",
                     4),
         ""},
        {"TP\xC9"
         "1",
         ""},  // only a-z are upper-cased
        {"TP@1", ""},
        {"TP[1", ""},
        {"TP`1", ""},
        {"TP{1", ""},
        {"TP/1", ""},
        {"TP:1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TFrameIndex index;
        // With one frame already there, an accepted ID must return 2. That tells the index of the
        // new frame apart from a plain success value of 1.
        index.AddFrame("COMM");
        int added = index.AddFrame(c.id);
        if (c.stored.empty()) {
            // Frames are numbered from 1, so 0 is free to mean refused.
            EXPECT_EQ(added, 0);
            EXPECT_EQ(index.Count(), 1u);
        } else {
            EXPECT_EQ(added, 2);
            EXPECT_EQ(index.Count(), 2u);
            EXPECT_EQ(index.GetFrameID(2), c.stored);
        }
    }
}

TEST(FrameIndex, NewFrameIsEmptyAndModified) {
    TFrameIndex index;
    ASSERT_EQ(index.AddFrame("tpe1"), 1);
    ASSERT_EQ(index.AddFrame("TPE1"), 2);  // the same ID twice gives two frames
    // Both records are checked after the second AddFrame, so the first must also have come through
    // the growth of the index unchanged.
    for (int i : {1, 2}) {
        const TFrameRecord& f = index.Frame(i);
        EXPECT_EQ(index.GetFrameID(i), "TPE1");
        // A frame made in memory counts as modified from the start, before any payload is written.
        EXPECT_TRUE(f.Modified);
        // Loaded frames start at 10 or later, behind the tag header, so 0 can't be the position of
        // a frame read from a file.
        EXPECT_EQ(f.Position, 0);
        EXPECT_EQ(f.HeaderSize, 0);
        EXPECT_EQ(f.DataLength, 0);
        EXPECT_EQ(f.EncryptionMethod, 0);
        EXPECT_EQ(f.GroupID, 0);
        EXPECT_EQ(index.GetStreamFlags(i, 1), 0);
        EXPECT_EQ(index.GetStreamFlags(i, 2), 0);
        EXPECT_EQ(f.FrameFlags[0], 0);
        EXPECT_EQ(f.FrameFlags[1], 0);
        // An empty payload is an existing stream of size 0, not a null pointer, so it can be
        // written to at once.
        ASSERT_NE(f.Data, nullptr);
        EXPECT_EQ(index.GetDataSize(i), 0);
    }
    // Each frame has a payload stream of its own.
    index.Data(1).WriteBuffer("abc", 3);
    EXPECT_EQ(index.GetDataSize(1), 3);
    EXPECT_EQ(index.GetDataSize(2), 0);
}

// Each flag byte gets a different value, so a setter that writes to the wrong byte or the wrong
// pair is noticed. Flag bytes are numbered 1 and 2 in the calls but 0 and 1 in the record's
// arrays.
TEST(FrameIndex, SettersStoreTheirValues) {
    TFrameIndex index;
    index.AddFrame("TALB");
    index.AddFrame("TIT2");
    // The position is stored as given: the setter does not refuse a negative number.
    index.SetPosition(2, -7);
    index.SetHeaderSize(2, 16);
    // The field is a signed 32-bit number, so a length with the top bit set reads as negative:
    // 0x80000001 becomes -2147483647, which is INT32_MIN + 1.
    index.SetDataLength(2, static_cast<int32_t>(0x80000001u));
    index.SetEncryptionMethod(2, 0x81);
    index.SetGroupID(2, 0x42);
    index.SetStreamFlags(2, 1, 0x70);
    index.SetStreamFlags(2, 2, 0x0D);
    index.SetFrameFlags(2, 1, 0x50);
    index.SetFrameFlags(2, 2, 0x45);

    const TFrameRecord& f = index.Frame(2);
    EXPECT_EQ(index.GetPosition(2), -7);
    EXPECT_EQ(f.HeaderSize, 16);
    EXPECT_EQ(f.DataLength, INT32_MIN + 1);
    EXPECT_EQ(f.EncryptionMethod, 0x81);
    EXPECT_EQ(f.GroupID, 0x42);
    EXPECT_EQ(index.GetStreamFlags(2, 1), 0x70);
    EXPECT_EQ(index.GetStreamFlags(2, 2), 0x0D);
    EXPECT_EQ(f.FrameFlags[0], 0x50);
    EXPECT_EQ(f.FrameFlags[1], 0x45);
    // Frame 1 is untouched.
    EXPECT_EQ(index.Frame(1).Position, 0);
    EXPECT_EQ(index.GetStreamFlags(1, 2), 0);
    EXPECT_EQ(index.Frame(1).FrameFlags[1], 0);
}

// Each getter is tried with its own bit alone, then with every bit but its own, and last with the
// bytes it must ignore filled with 0xFF.
TEST(FrameIndex, FlagGettersReadTheirBits) {
    struct Case {
        const char* name;
        std::function<bool(const TFrameIndex&)> get;
        uint8_t bit;
        bool fromStreamFlags;
    };
    // FrameCompressed and StreamCompressed test the same bit, 0x08, but in different flag pairs,
    // so the two can disagree for one frame.
    const std::vector<Case> cases = {
        {"FrameGrouped", [](const TFrameIndex& x) { return x.FrameGrouped(1); }, 0x40, false},
        {"FrameCompressed", [](const TFrameIndex& x) { return x.FrameCompressed(1); }, 0x08, false},
        {"FrameEncrypted", [](const TFrameIndex& x) { return x.FrameEncrypted(1); }, 0x04, false},
        {"FrameUnsynchronised", [](const TFrameIndex& x) { return x.FrameUnsynchronised(1); }, 0x02,
         false},
        {"FrameHasDataLength", [](const TFrameIndex& x) { return x.FrameHasDataLength(1); }, 0x01,
         false},
        {"StreamCompressed", [](const TFrameIndex& x) { return x.StreamCompressed(1); }, 0x08,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFrameIndex index;
        index.AddFrame("TIT2");
        // The row decides which pair is written; in both it is byte 2.
        auto set = [&](uint8_t v) {
            if (c.fromStreamFlags)
                index.SetStreamFlags(1, 2, v);
            else
                index.SetFrameFlags(1, 2, v);
        };
        set(c.bit);
        EXPECT_TRUE(c.get(index));
        set(static_cast<uint8_t>(~c.bit));
        // For 0x40 the byte is now 0xBF. A getter that tested for any set bit, or for the wrong
        // one, would still return true.
        EXPECT_FALSE(c.get(index));
        // Byte 1 and the other flag pair never count.
        if (c.fromStreamFlags) {
            // The pair that does not count is filled first and the getter's own byte is cleared
            // last, so a true result could only come from a foreign byte.
            index.SetFrameFlags(1, 2, 0xFF);
            index.SetStreamFlags(1, 1, 0xFF);
            index.SetStreamFlags(1, 2, 0);
        } else {
            index.SetStreamFlags(1, 2, 0xFF);
            index.SetFrameFlags(1, 1, 0xFF);
            index.SetFrameFlags(1, 2, 0);
        }
        EXPECT_FALSE(c.get(index));
    }
}

// The values set here differ from those the failing calls try to write, so a setter that stores
// before it checks would show at the end.
TEST(FrameIndex, BadIndexOrFlagByteRaisesAndChangesNothing) {
    TFrameIndex index;
    index.AddFrame("TPE1");
    index.SetPosition(1, 5);
    index.SetGroupID(1, 9);
    index.SetStreamFlags(1, 1, 0x10);
    index.SetFrameFlags(1, 2, 0x40);

    // Getters are listed beside setters, since reading with a bad index must raise as well.
    // Results are dropped; only the exception counts.
    const std::vector<std::function<void(int)>> byIndex = {
        [&](int i) { index.GetFrameID(i); },
        [&](int i) { index.GetPosition(i); },
        [&](int i) { index.SetPosition(i, 1); },
        [&](int i) { index.SetHeaderSize(i, 1); },
        [&](int i) { index.SetDataLength(i, 1); },
        [&](int i) { index.SetEncryptionMethod(i, 1); },
        [&](int i) { index.SetGroupID(i, 1); },
        [&](int i) { index.GetDataSize(i); },
        [&](int i) { index.GetStreamFlags(i, 1); },
        [&](int i) { index.SetStreamFlags(i, 1, 1); },
        [&](int i) { index.SetFrameFlags(i, 1, 1); },
        [&](int i) { index.FrameGrouped(i); },
        [&](int i) { index.FrameCompressed(i); },
        [&](int i) { index.FrameEncrypted(i); },
        [&](int i) { index.FrameUnsynchronised(i); },
        [&](int i) { index.FrameHasDataLength(i); },
        [&](int i) { index.StreamCompressed(i); },
        [&](int i) { index.Frame(i); },
        [&](int i) { index.Data(i); },
    };
    for (std::size_t op = 0; op < byIndex.size(); ++op) {
        // With one frame, 1 is the only valid index: 0 and 2 are its direct neighbours. INT32_MIN
        // matters because a check that first subtracts 1 to get a zero-based index would overflow
        // on it.
        for (int bad : {0, 2, -1, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE("operation " + std::to_string(op) + ", index " + std::to_string(bad));
            EXPECT_EQ(RangeErrorOf([&] { byIndex[op](bad); }), "Array range out of bounds.");
        }
    }
    // The frame index is valid here, so the error must come from the number of the flag byte, for
    // which only 1 and 2 are allowed.
    const std::vector<std::function<void(int)>> byWhich = {
        [&](int w) { index.GetStreamFlags(1, w); },
        [&](int w) { index.SetStreamFlags(1, w, 0xFF); },
        [&](int w) { index.SetFrameFlags(1, w, 0xFF); },
    };
    for (std::size_t op = 0; op < byWhich.size(); ++op) {
        for (int bad : {0, 3, -1}) {
            SCOPED_TRACE("operation " + std::to_string(op) + ", which " + std::to_string(bad));
            EXPECT_EQ(RangeErrorOf([&] { byWhich[op](bad); }), "Array range out of bounds.");
        }
    }
    // The failing calls tried to write 1 or 0xFF to these fields; the values from the start of the
    // test, or zero, must still be there.
    const TFrameRecord& f = index.Frame(1);
    EXPECT_EQ(f.Position, 5);
    EXPECT_EQ(f.GroupID, 9);
    EXPECT_EQ(f.HeaderSize, 0);
    EXPECT_EQ(f.StreamFlags[0], 0x10);
    EXPECT_EQ(f.StreamFlags[1], 0);
    EXPECT_EQ(f.FrameFlags[0], 0);
    EXPECT_EQ(f.FrameFlags[1], 0x40);
}

TEST(FrameIndex, ClearEmptiesTheIndex) {
    TFrameIndex index;
    index.Clear();  // on an empty index: nothing happens
    EXPECT_EQ(index.Count(), 0u);
    // Each frame gets a payload of four bytes, so that a stream surviving Clear would be seen
    // below as a size other than 0.
    for (const char* id : {"TPE1", "TIT2", "TALB"})
        index.Data(index.AddFrame(id)).WriteBuffer(id, 4);
    index.Clear();
    EXPECT_EQ(index.Count(), 0u);
    // Indexes 1 to 3 were valid a moment ago and must now raise, as 0 did before.
    for (int i : {0, 1, 2, 3})
        EXPECT_EQ(RangeErrorOf([&] { index.GetFrameID(i); }), "Array range out of bounds.");
    // Numbering starts again at 1, with fresh records.
    EXPECT_EQ(index.AddFrame("COMM"), 1);
    EXPECT_EQ(index.GetDataSize(1), 0);
    EXPECT_EQ(index.GetFrameID(1), "COMM");
}

TEST(Id3v2Tag, StartsIdle) {
    Tid3v2tag tag;
    // Version 3 is the starting value, so reading 3 does not show that a tag was loaded.
    EXPECT_EQ(tag.Version(), 3);
    EXPECT_EQ(tag.Revision(), 0);
    EXPECT_EQ(tag.TagSize(), 0u);
    EXPECT_EQ(tag.Flags(), 0);
    EXPECT_EQ(tag.ExtFlags(), 0);
    EXPECT_EQ(tag.PaddingSize(), 0u);
    EXPECT_EQ(tag.ExtHeaderSize(), 0u);
    EXPECT_EQ(tag.CRC(), 0u);
    EXPECT_EQ(tag.Restrictions(), 0);
    EXPECT_EQ(tag.LoadResult(), 0);
    EXPECT_FALSE(tag.Modified());
    EXPECT_FALSE(tag.ReadOnly());
    EXPECT_EQ(tag.FileName(), "");
    EXPECT_EQ(tag.TagOffset(), 0u);
    // LoadComplete says that no load is under way, not that one has succeeded, so it is true
    // before the first load. Progress 0 and the empty status tell this state from a finished load,
    // which shows 100 and "Load Complete".
    EXPECT_TRUE(tag.LoadComplete());
    EXPECT_EQ(tag.Progress(), 0);
    EXPECT_EQ(tag.Status(), "");
    EXPECT_EQ(tag.FrameIndex().Count(), 0u);
    // Revisions other than 0 are accepted unless the caller turns this off before loading.
    EXPECT_TRUE(tag.AcceptRevisions());
}

TEST(Id3v2Tag, FlagPropertiesWriteOneBitAndMarkModified) {
    struct Case {
        const char* name;
        bool (Tid3v2tag::*get)() const;
        void (Tid3v2tag::*set)(bool);
        bool extended;  // FExtFlags rather than FFlags
        uint8_t bit;
    };
    // ExtendedHeader and IsUpdate share bit 0x40, Experimental and CRCPresent 0x20, FooterPresent
    // and HasRestrictions 0x10. They differ only in the byte they live in, so a write to the wrong
    // byte would turn on the partner property.
    const std::vector<Case> cases = {
        {"Unsynchronised", &Tid3v2tag::Unsynchronised, &Tid3v2tag::SetUnsynchronised, false, 0x80},
        {"ExtendedHeader", &Tid3v2tag::ExtendedHeader, &Tid3v2tag::SetExtendedHeader, false, 0x40},
        {"Experimental", &Tid3v2tag::Experimental, &Tid3v2tag::SetExperimental, false, 0x20},
        {"FooterPresent", &Tid3v2tag::FooterPresent, &Tid3v2tag::SetFooterPresent, false, 0x10},
        {"IsUpdate", &Tid3v2tag::IsUpdate, &Tid3v2tag::SetIsUpdate, true, 0x40},
        {"CRCPresent", &Tid3v2tag::CRCPresent, &Tid3v2tag::SetCRCPresent, true, 0x20},
        {"HasRestrictions", &Tid3v2tag::HasRestrictions, &Tid3v2tag::SetHasRestrictions, true,
         0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Writing the value a flag already has still marks the tag modified.
            Tid3v2tag tag;
            (tag.*c.set)(false);
            EXPECT_TRUE(tag.Modified());
            EXPECT_EQ(tag.Flags(), 0);
            EXPECT_EQ(tag.ExtFlags(), 0);
        }
        // A second object is needed because the first is already marked modified, and the check
        // after the write would prove nothing on it.
        Tid3v2tag tag;
        (tag.*c.set)(true);
        EXPECT_TRUE((tag.*c.get)());
        EXPECT_TRUE(tag.Modified());
        // The byte the property belongs to must hold exactly its bit, and the other byte must stay
        // 0.
        EXPECT_EQ(c.extended ? tag.ExtFlags() : tag.Flags(), c.bit);
        EXPECT_EQ(c.extended ? tag.Flags() : tag.ExtFlags(), 0);
        // Every other property still reads false.
        for (const Case& other : cases)
            if (&other != &c) {
                // Rows are told apart by address, which works because both loops take references
                // into the same vector.
                EXPECT_FALSE((tag.*other.get)()) << other.name;
            }
        (tag.*c.set)(false);
        EXPECT_FALSE((tag.*c.get)());
        EXPECT_EQ(tag.Flags(), 0);
        EXPECT_EQ(tag.ExtFlags(), 0);
    }
}

TEST(Id3v2Tag, FlagWriteKeepsTheOtherBits) {
    Tid3v2tag tag;
    tag.SetUnsynchronised(true);
    tag.SetExtendedHeader(true);
    // 0x80 and 0x40 together give 0xC0; clearing the second must leave 0x80.
    EXPECT_EQ(tag.Flags(), 0xC0);
    tag.SetExtendedHeader(false);
    EXPECT_EQ(tag.Flags(), 0x80);
    // The extended flags go from 0x20 to 0x60 and back to 0x40, while the header flags keep their
    // 0x80 throughout.
    tag.SetCRCPresent(true);
    tag.SetIsUpdate(true);
    tag.SetCRCPresent(false);
    EXPECT_EQ(tag.ExtFlags(), 0x40);
    EXPECT_EQ(tag.Flags(), 0x80);
}

TEST(Id3v2Tag, OwnsItsFrameIndex) {
    Tid3v2tag tag;
    tag.SetAcceptRevisions(false);
    EXPECT_FALSE(tag.AcceptRevisions());
    int i = tag.FrameIndex().AddFrame("TPE1");
    // The length 7 is passed because the text starts with a zero byte.
    tag.FrameIndex().Data(i).WriteBuffer("\0Artist", 7);
    // Access through a const reference must reach the same index that was filled through the
    // non-const one, not a copy made earlier.
    const Tid3v2tag& view = tag;
    EXPECT_EQ(view.FrameIndex().Count(), 1u);
    EXPECT_EQ(view.FrameIndex().GetDataSize(1), 7);
}
