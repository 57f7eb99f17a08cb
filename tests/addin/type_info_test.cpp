// The member table of _ZummerDoc, read from the type library linked into this program.
#include <gtest/gtest.h>

#include "type_info.h"

namespace test {
namespace {

// Every member of _ZummerDoc is one the object calls itself: none goes to ITypeInfo::Invoke
// (what the late-bound benchmark rows measure), and none is left out of the table.
TEST(ZummerDocMembers, EveryMemberIsCalledDirectly) {
    const zummer::MemberTable* members = nullptr;
    ASSERT_EQ(S_OK, zummer::ZummerDocMembers(&members));
    ASSERT_TRUE(members);
    EXPECT_EQ(22u, members->count);
    for (UINT i = 0; i < members->count; ++i) {
        const zummer::MemberShape& m = members->members[i];
        SCOPED_TRACE(testing::Message() << "member " << std::hex << m.id);
        EXPECT_TRUE(m.direct);
        EXPECT_FALSE(m.varArgs);
        EXPECT_EQ(m.minArgs, m.maxArgs) << "no member has optional parameters";
        EXPECT_EQ(&m, members->Find(m.id, DISPATCH_METHOD));
    }
}

}  // namespace
}  // namespace test
