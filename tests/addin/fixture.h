// Unit-test fixture: ZummerDoc objects made directly from the class, the tone recorded
// through the static library's seam.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "automation.h"
#include "recording_connection.h"
#include "tone.h"
#include "zummer_doc.h"

namespace test {

struct Tone {
    DWORD frequency;
    DWORD duration;
    bool operator==(const Tone& o) const { return frequency == o.frequency && duration == o.duration; }
};
inline std::ostream& operator<<(std::ostream& out, const Tone& t) {
    return out << "(" << t.frequency << " Hz, " << t.duration << " ms)";
}

// The tones the component sounded on this thread since the fixture began.
std::vector<Tone>& Tones();

struct Doc {
    ComPtr<IInitDone> initDone;
    ComPtr<ILanguageExtender> extender;
    ComPtr<_ZummerDoc> automation;
};
Doc NewDoc();

class AddinTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace test
