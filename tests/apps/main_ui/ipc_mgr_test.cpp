// The inter-app messaging client: every send's text and start flag, and the reading of
// received texts.
#include "apps/main_ui/channel/ipc_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "tests/support/recording_ipc_sender.h"

namespace vader::ui {
namespace {

using Sent = test::RecordingIpcSender::Sent;

// Calls each send once and compares the recorded list as exact text, so key order, number form and
// the start flag are fixed as well as the values. Changing how a body is written breaks this test
// even when the JSON means the same.
TEST(IpcMgrTest, EverySendWritesItsMessageAndStartFlag) {
  test::RecordingIpcSender sender;
  IpcMgr mgr(&sender);
  // The first name holds quotes, so the expected 600 message also shows that they are escaped on
  // the way out.
  const std::vector<MicDevice> mics = {{"id-1", "Desk \"Pro\" Mic", true}, {"id-2", "USB", false}};
  // The whole number 240 is written as 240.0: dx and dy travel as doubles.
  mgr.sendWidgetShow(240, 120.5, true, false, true);
  mgr.sendWidgetHide();
  mgr.sendWidgetClose();
  mgr.sendWidgetSythState(true, false);
  mgr.sendShowPersnToastWnd();
  mgr.sendToastWindowAutoUpdate(AutoUpdateState::kDownloading, "10:00 PM", "11:00 PM", "");
  mgr.sendToastWindowHasBeenUpdated(false);
  mgr.sendToastWindowClose();
  mgr.sendStartInstall("/home/a/.local/share/vadercorp/auto_update/Setup.run", "2.1.0",
                       "q83vEjRWeJA=");
  mgr.sendShowPersnWndWithDevices("id-1", mics, true);
  mgr.sendPersnValidation(true);
  // An empty device list is still written, as "micDevices":[], and does not make the key
  // disappear.
  mgr.sendMicChangedToPersnWndWithDevices("id-2", {}, false);
  mgr.sendClosePersnWnd();
  mgr.sendPersnCaptureStatus(false);
  mgr.sendBringPersnToFront();
  // The second value of each row is the start flag. Here it is true for 200, 400, 401, 402 and
  // 600, and false for the hide, close, status and install messages.
  const std::vector<Sent> expected = {
      {R"({"msgType":200,"body":{"dx":240.0,"dy":120.5,"isWidgetCloseable":true,"isSynthEnabled":false,"hasAudioDevices":true}})", true},
      {R"({"msgType":201,"body":{}})", false},
      {R"({"msgType":202,"body":{}})", false},
      {R"({"msgType":203,"body":{"isSynthEnabled":true,"hasAudioDevices":false}})", false},
      {R"({"msgType":400,"body":{}})", true},
      {R"({"msgType":401,"body":{"state":3,"startTime":"10:00 PM","endTime":"11:00 PM","forceTime":""}})", true},
      {R"({"msgType":402,"body":{"restartRequired":false}})", true},
      {R"({"msgType":404,"body":{}})", false},
      {R"({"msgType":7,"body":{"path":"/home/a/.local/share/vadercorp/auto_update/Setup.run","version":"2.1.0","hash":"q83vEjRWeJA="}})", false},
      {R"({"msgType":600,"body":{"selectedMic":"id-1","hasInputDevices":true,"micDevices":[{"deviceUid":"id-1","deviceName":"Desk \"Pro\" Mic","isDefault":true},{"deviceUid":"id-2","deviceName":"USB","isDefault":false}]}})", true},
      {R"({"msgType":601,"body":{"isValidationSuccessful":true}})", false},
      {R"({"msgType":602,"body":{"selectedMic":"id-2","hasInputDevices":false,"micDevices":[]}})", false},
      {R"({"msgType":603,"body":{}})", false},
      {R"({"msgType":604,"body":{"isCaptureStarted":false}})", false},
      {R"({"msgType":605,"body":{}})", false},
  };
  EXPECT_EQ(sender.sent(), expected);
  // Each one routes to the program it is meant for.
  const std::vector<int> roles = {3, 3, 3, 3, 1, 1, 1, 1, 2, 4, 4, 4, 4, 4, 4};
  // roles is read with the same index as expected and without a bounds check, so a new row needs
  // its role too. By number, the 200s go to 3, the 400s to 1, the 600s to 4, and message 7 goes to
  // 2.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(vader::RouteIpcMessage(expected[i].msgArg), roles[i]) << expected[i].msgArg;
  }
}

TEST(IpcMgrTest, SendsWithoutABridgeOrWithAFailingOneAreQuiet) {
  IpcMgr none;
  none.sendWidgetHide();  // nothing to call, nothing raised
  test::RecordingIpcSender sender;
  // The sender reports failure from here on. The single recorded entry below shows that the client
  // tried once and did not repeat the send.
  sender.result = false;
  IpcMgr mgr(&sender);
  mgr.sendWidgetHide();
  EXPECT_EQ(sender.sent().size(), 1u);
}

// Each row gives a received text and what must come out of it. A row without a type expects the
// text to be dropped, and its body is then not compared.
TEST(IpcMgrTest, ParseStringArgTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<IpcMessageType> type;  // none: dropped
    // The default suits rows whose text has no body key: the parsed message then carries an empty
    // object.
    std::string body = "{}";
  };
  // Wrapped texts are unwrapped before decoding, so "{\"msgType\":205}" with its outer quotes
  // becomes {"msgType":205}. A msgType that is not a whole number counts as absent: 205.0 alone
  // leaves neither key and is dropped, while "205" beside a body is kept as eUnknown. Whole
  // numbers without a member, such as 999, -3 or 18446744073709551615, drop the message.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"command-line form", R"("{\"msgType\":205}")", IpcMessageType::eMainWndShowByWidget},
      {"command-line form with blanks around", "  \"{\\\"msgType\\\":805}\"\n",
       IpcMessageType::eMainAppBringToFront},
      {"exactly 9 characters", R"({"a":123})", std::nullopt},
      {"9 after trimming", "   {\"a\":123}   ", std::nullopt},
      {"10 characters", R"({"a":1234})", std::nullopt},  // decodes, but neither key
      {"msgType 999", R"({"msgType":999})", std::nullopt},
      {"msgType 0", R"({"msgType":0})", IpcMessageType::eUnknown},
      {"negative msgType", R"({"msgType":-3})", std::nullopt},
      {"huge msgType", R"({"msgType":18446744073709551615})", std::nullopt},
      {"msgType text is ignored", R"({"msgType":"205","body":{}})", IpcMessageType::eUnknown},
      {"msgType with fraction is ignored", R"({"msgType":205.0})", std::nullopt},
      {"only body", R"({"body":{"source":"tray"}})", IpcMessageType::eUnknown,
       R"({"source":"tray"})"},
      {"neither key", R"({"other":1,"more":2})", std::nullopt},
      {"body not an object", R"({"msgType":204,"body":[1]})", std::nullopt},
      {"not JSON", "this is not json", std::nullopt},
      {"not an object", R"(["msgType",205])", std::nullopt},
      {"402 round trip", R"({"msgType":402,"body":{"restartRequired":false}})",
       IpcMessageType::eHasBeenUpdatedNotif, R"({"restartRequired":false})"},
      // Escaped quotes inside a plain JSON text stay escaped: the message arrives intact.
      {"escaped quote in a device name", R"({"msgType":802,"body":{"selectedMic":"Desk \"Pro\" Mic"}})",
       IpcMessageType::eMainAppMicChanged, R"({"selectedMic":"Desk \"Pro\" Mic"})"},
      {"escaped quote in source", R"({"msgType":806,"body":{"source":"say \"later\""}})",
       IpcMessageType::eMainAppPersonalisationSkipped, R"({"source":"say \"later\""})"},
      {"escaped quote in the command-line form",
       R"("{\"msgType\":802,\"body\":{\"selectedMic\":\"id-7\"}}")",
       IpcMessageType::eMainAppMicChanged, R"({"selectedMic":"id-7"})"},
      {"8xx types", R"({"msgType":800,"body":{"selectedMic":"x","hasInputDevices":true}})",
       IpcMessageType::eMainAppStartCapture, R"({"selectedMic":"x","hasInputDevices":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = parseStringArg(c.text);
    // A mismatch ends the whole test here, because the lines below read both optionals.
    ASSERT_EQ(message.has_value(), c.type.has_value());
    if (!message) continue;
    EXPECT_EQ(message->type, *c.type);
    // The body is compared as compact text, so keys must keep the order in which they were
    // received: the 8xx row has selectedMic before hasInputDevices.
    EXPECT_EQ(message->body.dump(), c.body);
  }
  // Every inbound type of the main app decodes to its member.
  for (int wire : {3, 4, 8, 204, 205, 800, 801, 802, 803, 804, 805, 806, 807}) {
    // The text is only a msgType, such as {"msgType":3}, which shows that a message needs no body
    // key.
    const auto m = parseStringArg(R"({"msgType":)" + std::to_string(wire) + "}");
    ASSERT_TRUE(m.has_value()) << wire;
    EXPECT_EQ(vader::ToWire(m->type), wire);
  }
}

TEST(IpcMgrTest, WrittenMessagesReadBackTheSame) {
  test::RecordingIpcSender sender;
  IpcMgr mgr(&sender);
  mgr.sendToastWindowHasBeenUpdated(false);
  mgr.sendShowPersnWndWithDevices("id-1", {{"id-1", "Desk \"Pro\" Mic", true}}, true);
  for (const Sent& s : sender.sent()) {
    const auto m = parseStringArg(s.msgArg);
    ASSERT_TRUE(m.has_value()) << s.msgArg;
    // Writing the parsed message again must give the same characters, including the escaped quotes
    // in the device name.
    EXPECT_EQ(m->toJson().dump(), s.msgArg);
  }
}

TEST(IpcMgrTest, EveryListenerGetsTheSameMessageInOrderAndMayChangeTheList) {
  IpcMgr mgr;
  std::vector<std::string> seen;
  const IpcMessage* first = nullptr;
  // Captured by reference: the first listener is added before this id is known and reads the value
  // set below when a message arrives.
  IpcMgr::ListenerId second = 0;
  mgr.addListener([&](const IpcMessage& m) {
    first = &m;
    seen.push_back("a " + ipcMessageTypeText(m.type));
    // Changing the list while delivering: applies to the next message.
    mgr.removeListener(second);
    mgr.addListener([&](const IpcMessage&) { seen.push_back("late"); });
  });
  second = mgr.addListener([&](const IpcMessage& m) {
    // Comparing addresses shows that both listeners are handed one and the same object, not a copy
    // each.
    EXPECT_EQ(&m, first);
    seen.push_back("b " + m.body.dump());
  });
  // The first listener removes the second before its turn, yet "b" is still seen, and the listener
  // added on the way is not called. Delivery works on the list as it stood when the message came
  // in.
  mgr.onChannelCall("send", R"({"msgType":204,"body":{"isSynthEnabled":true}})");
  EXPECT_EQ(seen, (std::vector<std::string>{"a IpcMessageType.eMainWndSetSynthByWidget",
                                            "b {\"isSynthEnabled\":true}"}));
  seen.clear();
  // Both inputs are dropped before any listener runs, so the first listener does not add another
  // "late" one here.
  mgr.onChannelCall("send", std::nullopt);  // not a text
  mgr.onChannelCall("send", "garbage text here");
  EXPECT_TRUE(seen.empty());
  // The method name is not checked: "anything" delivers just as "send" does.
  mgr.onChannelCall("anything", R"({"msgType":205})");
  // The second listener is gone and exactly one "late" runs. The one added during this delivery
  // waits for the next message, and removing the same id again does no harm.
  EXPECT_EQ(seen, (std::vector<std::string>{"a IpcMessageType.eMainWndShowByWidget", "late"}));
}

TEST(IpcMgrTest, TextForms) {
  EXPECT_EQ(ipcMessageTypeText(IpcMessageType::eUnknown), "IpcMessageType.eUnknown");
  EXPECT_EQ(ipcMessageTypeText(IpcMessageType::eServiceResponse), "IpcMessageType.eServiceResponse");
  EXPECT_EQ(autoUpdateStateText(AutoUpdateState::kForceUpdateScheduled),
            "AutoUpdateState.kForceUpdateScheduled");
  // A default message has type 0 and an empty object as body, not null.
  EXPECT_EQ(IpcMessage{}.toJson(true).dump(), R"({"msgType":0,"body":{}})");
}

TEST(IpcMgrTest, APersonalisationMessageWithManyDevicesOutgrowsThePipe) {
  // The pipe delivers at most 1023 bytes whole; the client does not check (documented limit).
  test::RecordingIpcSender sender;
  IpcMgr mgr(&sender);
  std::vector<MicDevice> few = {{"{0.0.1.00000000}.{aaaa}", "Headset Microphone", true}};
  std::vector<MicDevice> many;
  // Each entry takes about 95 bytes as JSON, so twelve of them come to more than 1100 bytes before
  // the rest of the message is added.
  for (int i = 0; i < 12; ++i) {
    many.push_back({"{0.0.1.00000000}.{device-" + std::to_string(i) + "}",
                    "Microphone Array " + std::to_string(i), i == 0});
  }
  mgr.sendShowPersnWndWithDevices(few[0].deviceUid, few, true);
  mgr.sendShowPersnWndWithDevices(many[0].deviceUid, many, true);
  EXPECT_LE(sender.sent()[0].msgArg.size(), 1023u);
  // The oversized message was still handed to the sender in full; nothing was cut or held back.
  EXPECT_GT(sender.sent()[1].msgArg.size(), 1023u);
}

TEST(IpcMgrTest, TheProcessHasOneManager) {
  // Resetting before and after keeps listeners from leaking between this test and others that use
  // the shared instance. The count of 0 below relies on it.
  IpcMgr::resetInstance();
  IpcMgr& a = IpcMgr::instance();
  EXPECT_EQ(&a, &IpcMgr::instance());
  EXPECT_EQ(a.listenerCount(), 0u);
  IpcMgr::resetInstance();
}

}  // namespace
}  // namespace vader::ui
