// The host's road through the registered DLL, early-bound, and the tone it reaches.
#include "dll_fixture.h"

namespace test {
namespace {

using HostRoad = Registered;

// Follows the order a host uses: create by ProgID, Init, GetInfo, look up the method and its
// parameters, call it, Done.
TEST_F(HostRoad, ByProgIdFromInitToDoneSoundsTheToneThroughBeep) {
    CLSID clsid = {};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"AddIn.ZummerDoc", &clsid));
    ComPtr<IInitDone> initDone;
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&initDone)));
    // Made after CoCreateInstance, since GetModuleHandleW finds only a module that is already
    // loaded.
    BeepRecorder beep(GetModuleHandleW(ShippedDllPath().c_str()));
    ASSERT_TRUE(beep.installed()) << "the DLL calls KERNEL32!Beep through its import table";

    RecordingConnection conn;
    ASSERT_EQ(S_OK, initDone->Init(&conn));
    Array info = Array::Vector(0, {Empty()});
    ASSERT_EQ(S_OK, initDone->GetInfo(info.addressof()));
    EXPECT_EQ(L"2000", TextOf(info.at(0)));

    ComPtr<ILanguageExtender> ext;
    ASSERT_EQ(S_OK, initDone.As(&ext));
    Bstr extName;
    ASSERT_EQ(S_OK, ext->RegisterExtensionAs(extName.addressof()));
    EXPECT_EQ(L"Zummer", TextOf(extName.get()));
    // None of the expected answers is -1, so an output that was never written shows up.
    LONG props = -1, methods = -1, method = -1, params = -1, retVal = -1;
    ASSERT_EQ(S_OK, ext->GetNProps(&props));
    ASSERT_EQ(S_OK, ext->GetNMethods(&methods));
    EXPECT_EQ(0, props);
    EXPECT_EQ(1, methods);
    ASSERT_EQ(S_OK, ext->FindMethod(BstrOf(L"Гонгля").get(), &method));
    ASSERT_EQ(0, method);
    ASSERT_EQ(S_OK, ext->GetNParams(method, &params));
    ASSERT_EQ(S_OK, ext->HasRetVal(method, &retVal));
    EXPECT_EQ(2, params);
    EXPECT_EQ(0, retVal);

    // The script gave no arguments: the host fills them from the defaults.
    std::vector<Variant> args(params);
    // Gives 600 and 100, the frequency and duration that the recorder must see.
    for (LONG p = 0; p < params; ++p) ASSERT_EQ(S_OK, ext->GetParamDefValue(method, p, args[p].get()));
    Array call = Array::Vector(0, args);
    ASSERT_EQ(S_OK, ext->CallAsProc(method, call.addressof()));
    EXPECT_EQ(1, beep.count());
    EXPECT_EQ(600u, beep.lastFrequency());
    EXPECT_EQ(100u, beep.lastDuration());

    Array given = Array::Vector(0, {Long(440), Long(250)});
    ASSERT_EQ(S_OK, ext->CallAsProc(method, given.addressof()));
    EXPECT_EQ(2, beep.count());
    EXPECT_EQ(440u, beep.lastFrequency());
    EXPECT_EQ(250u, beep.lastDuration());

    ASSERT_EQ(S_OK, initDone->Done());
    // One call from Init and one from Done: neither the queries nor the two tones went through the
    // connection.
    ASSERT_EQ(2u, conn.calls.size());
    EXPECT_EQ(L"RegisterProfileAs", conn.calls[0].name);
    EXPECT_EQ(L"AddError", conn.calls[1].name);
    EXPECT_EQ((std::vector<Arg>{I2(1005), Text(L"Компонента"), Text(L"Выгрузка компоненты"), I2(0)}),
              conn.calls[1].args);
    // Done must have released the connection, a local that is about to be destroyed.
    EXPECT_EQ(0, conn.References());
}

}  // namespace
}  // namespace test
