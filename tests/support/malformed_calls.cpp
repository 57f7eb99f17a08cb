/*
 * Drives a table of Invoke calls, each on a fresh copy of its row's arguments, and compares the
 * outcome with the row. A known error object is planted before each call and taken after it, so a
 * replaced one and an untouched one can be told apart.
 */
#include "malformed_calls.h"

#include <gtest/gtest.h>

#include <cstring>

#include "automation.h"
#include "error_objects.h"

namespace test {

void RunMalformedCalls(IDispatch* dispatch, const std::vector<MalformedCall>& calls, const wchar_t* source,
                       const std::function<void()>& before, const std::function<void()>& after) {
    for (const MalformedCall& c : calls) {
        SCOPED_TRACE(c.label);
        std::vector<VARIANT> args = c.args;
        // A bitwise copy for the memcmp below, which shows a changed VARIANT but not a change in
        // the data that a pointer inside it refers to.
        const std::vector<VARIANT> given = args;
        std::vector<DISPID> named = c.named;
        // A namedCount of ~0u means no override; two names with NamedCount(3) send cNamedArgs 3
        // over two DISPIDs.
        DISPPARAMS params = {c.nullArgs ? nullptr : args.data(), c.nullNamed || named.empty() ? nullptr : named.data(),
                             static_cast<UINT>(args.size()),
                             c.namedCount != ~0u ? c.namedCount : static_cast<UINT>(named.size())};
        LeaveStaleError();
        if (before) before();
        Variant result;
        zummer::UniqueExcepInfo exception;
        UINT argError = ~0u;
        EXPECT_EQ(c.hr,
                  dispatch->Invoke(c.member, IID_NULL, 0, c.flags, &params, result.get(), exception.get(), &argError));
        EXPECT_EQ(c.argError, argError);
        EXPECT_EQ(0, std::memcmp(given.data(), args.data(), args.size() * sizeof(VARIANT))) << "an argument changed";
        if (after) after();
        const ErrorText error = TakeError();
        if (c.description) {
            EXPECT_EQ(source, error.source);
            EXPECT_EQ(c.description, error.description);
        } else {
            EXPECT_EQ(kStaleSource, error.source) << "a success changed the thread's error object";
        }
    }
}

}  // namespace test
