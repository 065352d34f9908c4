/*
 * Pins down the JSON texts that the programs exchange: which role a text is routed to, the exact
 * bytes the builders produce, and what the body readers accept. Routing is checked first on raw
 * literals, then on texts from MakeIpcMessage, so builder and router must agree on the wire
 * numbers. Body types go out through ToJson and come back through FromJson, which either falls
 * back to defaults or returns an empty result, depending on the type. No pipe is opened here; the
 * one use of IpcPipe is its static routing call.
 */
#include "ipc/ipc_message.h"

#include <gtest/gtest.h>

#include <set>

#include "ipc/ipc_pipe.h"

namespace vader {
namespace {

TEST(IpcMessage, RoutesTextsToRoles) {
  // Roles are written as plain numbers: 0 main app, 1 toast window, 2 update service, 3 widget, 4
  // personalisation. 5 is the answer for every text that carries no routable type.
  struct Case {
    const char* text;
    int role;
  };
  // Key order and a missing body make no difference, but the type must be a JSON number and the
  // text strict JSON, so comments or a missing brace give 5. Fractions are cut, not rounded: 7.9
  // becomes 7 and goes to role 2.
  const Case cases[] = {
      {R"({"msgType":404})", 1},
      {R"({"msgType":404,"body":{}})", 1},
      {R"({"body":{},"msgType":404})", 1},
      {R"({"msgType":1})", 1},
      {R"({"msgType":400})", 1},
      {R"({"msgType":3})", 0},
      {R"({"msgType":4})", 0},
      {R"({"body":{"errorText":"Success","success":true},"msgType":8})", 0},
      {R"({"msgType":204})", 0},
      {R"({"msgType":205})", 0},
      {R"({"msgType":800})", 0},
      {R"({"msgType":807})", 0},
      {R"({"msgType":7})", 2},
      {R"({"msgType":7.9})", 2},
      {R"({"msgType":-0.5})", 5},  // cut toward zero: 0
      {R"({"msgType":200})", 3},
      {R"({"msgType":203})", 3},
      {R"({"msgType":600})", 4},
      {R"({"msgType":605})", 4},
      {R"({"msgType":0})", 5},
      {R"({"msgType":2})", 5},
      {R"({"msgType":206})", 5},
      {R"({"msgType":405})", 5},
      {R"({"msgType":606})", 5},
      {R"({"msgType":808})", 5},
      {R"({"msgType":-7})", 5},
      {R"({"msgType":"7"})", 5},
      {R"({"msgType":true})", 5},
      {R"({"msgType":{}})", 5},
      {R"({"msgType":[]})", 5},
      {R"({"msgType":null})", 5},
      {R"({"body":{"x":1}})", 5},
      {"null", 5},
      {"[]", 5},
      {"404", 5},
      {"\"text\"", 5},
      {"not json", 5},
      {"", 5},
      {R"({"msgType":404)", 5},
      {"{\"msgType\":404} // comment", 5},
      {"/* c */ {\"msgType\":404}", 5},
      // Out of the int range: never converted, no wrap-around onto a real type.
      {R"({"msgType":1e30})", 5},
      {R"({"msgType":-1e30})", 5},
      {R"({"msgType":4294967297})", 5},        // 2^32 + 1 would wrap to 1
      {R"({"msgType":18446744073709551615})", 5},
      {R"({"msgType":2147483648.0})", 5},
      {R"({"msgType":404.0})", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouteIpcMessage(c.text), c.role) << c.text;
    // The pipe class offers the same routing as a static method; both entry points must give the
    // same answer for each text.
    EXPECT_EQ(IpcPipe::GetMessageTarget(c.text), c.role) << c.text;
  }
}

TEST(IpcMessage, DeeplyNestedTextsRouteWithoutHarm) {
  // A peer may send up to a whole message of brackets; parsing must neither recurse nor crash.
  const std::string nested =
      R"({"msgType":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  // The type is found but is an array instead of a number, so the text has no destination.
  EXPECT_EQ(RouteIpcMessage(nested), kIpcServerNone);
  // 65536 opening braces fill a message to the size limit and never close, which makes this a
  // parse error at great depth.
  EXPECT_EQ(RouteIpcMessage(std::string(65536, '{')), kIpcServerNone);
  // Depth alone is no reason to reject: the type comes after 60000 brackets of body and must still
  // be found, 603 leading to personalisation.
  EXPECT_EQ(RouteIpcMessage(R"({"body":)" + std::string(30000, '[') + std::string(30000, ']') +
                            R"(,"msgType":603})"),
            kIpcServerPersonalisation);
}

TEST(IpcMessage, EveryTypeRoutesToItsDestination) {
  std::set<int> wires;
  for (IpcMessageType t : kIpcMessageTypes) {
    // insert() reports false in second when the number is already in the set, which would mean two
    // types share one wire value and could not be told apart on arrival.
    EXPECT_TRUE(wires.insert(ToWire(t)).second) << "duplicate wire value " << ToWire(t);
    EXPECT_EQ(IpcMessageTypeFromWire(ToWire(t)), t);
  }
  // Fixes the order of the list at its start, its sixteenth entry and its end, so inserting or
  // moving a type shows up here.
  EXPECT_EQ(kIpcMessageTypes.front(), IpcMessageType::eNpsNotif);
  EXPECT_EQ(kIpcMessageTypes[15], IpcMessageType::eCloseToastWindow);
  EXPECT_EQ(kIpcMessageTypes.back(), IpcMessageType::eUnknown);
  EXPECT_EQ(IpcMessageTypeFromWire(2), IpcMessageType::eUnknown);
  // The argument is wider than int. Narrowing 2^32 + 1 before the lookup would turn it into 1,
  // which is a routable type.
  EXPECT_EQ(IpcMessageTypeFromWire(4294967297LL), IpcMessageType::eUnknown);

  EXPECT_EQ(RouteIpcMessage(MakeIpcMessage(IpcMessageType::eServiceStartInstallRequest,
                                           ServiceStartInstallBody{"/tmp/i", "1.2", "h"}.ToJson())),
            kIpcServerUpdateService);
  EXPECT_EQ(RouteIpcMessage(MakeIpcMessage(IpcMessageType::eWidgetShow, ShowBody{}.ToJson())),
            kIpcServerWidget);
  EXPECT_EQ(RouteIpcMessage(MakeIpcMessage(IpcMessageType::eUnknown)), kIpcServerNone);
}

TEST(IpcMessage, WritesTheWritersForms) {
  EXPECT_EQ(MakeIpcMessage(IpcMessageType::eCloseToastWindow), R"({"msgType":404})");
  EXPECT_EQ(MakeIpcMessage(IpcMessageType::eUpdateInstalling), R"({"msgType":403})");
  EXPECT_EQ(MakeIpcMessage(IpcMessageType::eWidgetHide, nlohmann::ordered_json::object()),
            R"({"msgType":201,"body":{}})");
  // A null body is written as an empty object, while leaving the argument out, as in the first two
  // checks, drops the "body" key altogether.
  EXPECT_EQ(MakeIpcMessage(IpcMessageType::eWidgetHide, nullptr), R"({"msgType":201,"body":{}})");

  const ShowBody show{240, 120.5, true, false, true};
  // The comparison is on text, so key order counts: msgType comes before body and the fields keep
  // their written order. dx is given as 240 but is written as 240.0 because it is a floating-point
  // field.
  EXPECT_EQ(MakeIpcMessage(IpcMessageType::eWidgetShow, show.ToJson()),
            R"({"msgType":200,"body":{"dx":240.0,"dy":120.5,"isWidgetCloseable":true,)"
            R"("isSynthEnabled":false,"hasAudioDevices":true}})");

  // The update service sorts keys at every level.
  EXPECT_EQ(MakeServiceResponseMessage({false, "Installer hash is invalid"}),
            R"({"body":{"errorText":"Installer hash is invalid","success":false},"msgType":8})");

  AutoUpdateBody update{AutoUpdateState::kReadyToInstall, "10:00", "12:00", "13:00"};
  EXPECT_EQ(update.ToJson().dump(),
            R"({"state":4,"startTime":"10:00","endTime":"12:00","forceTime":"13:00"})");
  // These numbers go over the wire as "state", so reordering the enumerators would change the
  // meaning of messages; kReadyToInstall is seen as 4 in the text above.
  EXPECT_EQ(static_cast<int>(AutoUpdateState::kInstalling), 7);
  EXPECT_EQ(static_cast<int>(AutoUpdateState::kUnknown), 0);

  EXPECT_EQ(ServiceStartInstallBody({"/d/setup", "2.0.1", "q83v"}).ToJson().dump(),
            R"({"path":"/d/setup","version":"2.0.1","hash":"q83v"})");
  EXPECT_EQ(PersonalisationValidationBody{true}.ToJson().dump(), R"({"isValidationSuccessful":true})");
  EXPECT_EQ(CaptureStatusBody{false}.ToJson().dump(), R"({"isCaptureStarted":false})");
  EXPECT_EQ(PersonalisationSkippedBody{"about"}.ToJson().dump(), R"({"source":"about"})");

  PersonalisationBody mic;
  mic.selectedMic = "id-1";
  mic.hasInputDevices = true;
  mic.micDevices = std::vector<MicDevice>{{"id-1", "Mic \"One\"", true}, {"id-2", "Two", false}};
  EXPECT_EQ(mic.ToJson().dump(),
            R"({"selectedMic":"id-1","hasInputDevices":true,"micDevices":[)"
            R"({"deviceUid":"id-1","deviceName":"Mic \"One\"","isDefault":true},)"
            R"({"deviceUid":"id-2","deviceName":"Two","isDefault":false}]})");
  // Unset optional fields are left out rather than written as null, and hasInputDevices starts as
  // true.
  PersonalisationBody noList;
  EXPECT_EQ(noList.ToJson().dump(), R"({"hasInputDevices":true})");

  // Broken UTF-8 in a device name does not lose the message.
  PersonalisationBody broken;
  // The byte 0xff cannot occur in UTF-8, and the JSON library's dump() throws on it by default, so
  // the builder has to handle such text to return a message at all.
  broken.selectedMic = std::string("bad\xff");
  EXPECT_EQ(RouteIpcMessage(MakeIpcMessage(IpcMessageType::ePersonalisationMicChanged,
                                           broken.ToJson())),
            kIpcServerPersonalisation);
}

TEST(IpcMessage, ReadsBodiesByTheirRules) {
  using nlohmann::json;
  // SynthStateBody: missing or non-bool keys keep false / true.
  auto s = SynthStateBody::FromJson(json::parse(R"({"isSynthEnabled":true,"hasAudioDevices":false})"));
  EXPECT_TRUE(s.isSynthEnabled);
  EXPECT_FALSE(s.hasAudioDevices);
  // Both values are present with the wrong type. They are not converted: 1 does not count as true,
  // and each field takes its default.
  s = SynthStateBody::FromJson(json::parse(R"({"isSynthEnabled":1,"hasAudioDevices":"no"})"));
  EXPECT_FALSE(s.isSynthEnabled);
  EXPECT_TRUE(s.hasAudioDevices);
  s = SynthStateBody::FromJson(json::parse("[]"));
  EXPECT_FALSE(s.isSynthEnabled);
  EXPECT_TRUE(s.hasAudioDevices);

  // ServiceResponseBody: both keys with exact types.
  auto r = ServiceResponseBody::FromJson(json::parse(R"({"errorText":"Success","success":true})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->errorText, "Success");
  // Unlike the synth state, this body has no defaults: one missing or mistyped key makes the whole
  // result empty.
  EXPECT_FALSE(ServiceResponseBody::FromJson(json::parse(R"({"success":true})")));
  EXPECT_FALSE(ServiceResponseBody::FromJson(json::parse(R"({"errorText":"x","success":1})")));
  EXPECT_FALSE(ServiceResponseBody::FromJson(json::parse(R"({"errorText":5,"success":false})")));

  // PersonalisationBody: each key only with its type.
  auto p = PersonalisationBody::FromJson(json::parse(
      R"({"selectedMic":"m2","hasInputDevices":false,"micDevices":[{"deviceUid":"m2","deviceName":"Two","isDefault":true},7]})"));
  EXPECT_EQ(p.selectedMic, "m2");
  EXPECT_FALSE(p.hasInputDevices);
  ASSERT_TRUE(p.micDevices);
  // The stray 7 is not skipped: the list keeps two entries, so positions still match the incoming
  // array.
  ASSERT_EQ(p.micDevices->size(), 2u);
  EXPECT_EQ((*p.micDevices)[0].deviceName, "Two");
  EXPECT_TRUE((*p.micDevices)[0].isDefault);
  // An object in place of the list leaves micDevices unset, which differs from a list that is
  // present but empty.
  p = PersonalisationBody::FromJson(json::parse(R"({"selectedMic":3,"hasInputDevices":"x","micDevices":{}})"));
  EXPECT_FALSE(p.selectedMic);
  EXPECT_TRUE(p.hasInputDevices);
  EXPECT_FALSE(p.micDevices);

  // PersonalisationSkippedBody: a non-empty text "source" is required.
  EXPECT_EQ(PersonalisationSkippedBody::FromJson(json::parse(R"({"source":"home"})"))->source, "home");
  EXPECT_FALSE(PersonalisationSkippedBody::FromJson(json::parse(R"({"source":""})")));
  EXPECT_FALSE(PersonalisationSkippedBody::FromJson(json::parse(R"({"source":1})")));
  EXPECT_FALSE(PersonalisationSkippedBody::FromJson(json::parse(R"({})")));
}

TEST(IpcMessage, ManyDevicesStillFormOneRoutableMessage) {
  PersonalisationBody body;
  body.selectedMic = "id-0";
  // The list is optional and starts unset; it must be created before the loop may push into it
  // through the arrow operator.
  body.micDevices.emplace();
  for (int i = 0; i < 40; ++i) {
    body.micDevices->push_back({"{0.0.1.00000000}.{" + std::to_string(i) + "-aaaa-bbbb-cccc}",
                                "Headset Microphone (USB Audio Device " + std::to_string(i) + ")",
                                i == 0});
  }
  const std::string text = MakeIpcMessage(IpcMessageType::ePersonalisationShowWnd, body.ToJson());
  // Each device adds about 125 bytes, so 40 of them give roughly 5000. The two bounds make sure
  // the text is really long yet still within what a pipe accepts, before routing is tried.
  ASSERT_GT(text.size(), 1023u);
  ASSERT_LE(text.size(), kMaxIpcMessageSize);
  EXPECT_EQ(RouteIpcMessage(text), kIpcServerPersonalisation);
}

}  // namespace
}  // namespace vader
