/*
 * Makes component objects and records the tones they sound: SetUp empties the thread's list before
 * installing RecordTone, and TearDown withdraws the recorder, so that each test sees only its own
 * tones.
 */
#include "fixture.h"

namespace test {
namespace {
thread_local std::vector<Tone> tones;
BOOL WINAPI RecordTone(DWORD frequency, DWORD duration) {
    tones.push_back({frequency, duration});
    return TRUE;
}
}  // namespace

std::vector<Tone>& Tones() { return tones; }

Doc NewDoc() {
    Doc doc;
    EXPECT_EQ(S_OK, zummer::CreateZummerDoc(IID_IInitDone, reinterpret_cast<void**>(doc.initDone.GetAddressOf())));
    EXPECT_EQ(S_OK, doc.initDone.As(&doc.extender));
    EXPECT_EQ(S_OK, doc.initDone.As(&doc.automation));
    return doc;
}

void AddinTest::SetUp() {
    tones.clear();
    zummer::SetToneFunction(&RecordTone);
}

void AddinTest::TearDown() { zummer::SetToneFunction(nullptr); }

}  // namespace test
