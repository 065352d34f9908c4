// Notifications queue and feedback form on virtual time with the fake host.
#include "apps/main_ui/models/feedback_model.h"
#include "apps/main_ui/models/notifications_model.h"

#include <chrono>

#include "tests/apps/main_ui/model_fixture.h"

namespace vader::ui {
namespace {

using namespace std::chrono_literals;
using Msgs = std::deque<std::string>;

// The model and its change counter share one virtual loop, so a test moves a message's display
// time only through loop.advance().
class NotificationsModelTest : public ModelTest {
 protected:
  NotificationsModel model{loop};
  ChangeCounter changes{model};
};

// Every row gets its own model and counter, so nothing carries over between rows. The clock never
// moves, so the queue still holds each accepted text. A text is dropped only when it is empty or
// equals the last one queued: "A, A, B" gives A, B, but "A, B, A" keeps both A's because B lies
// between them. One notification is expected per row even when three texts are accepted.
TEST_F(NotificationsModelTest, QueueTable) {
  struct Row {
    const char* name;
    std::vector<std::string> shown;
    Msgs queue;
    int notifications;
  } rows[] = {
      {"A, A, B", {"A", "A", "B"}, {"A", "B"}, 1},
      {"A, B, A", {"A", "B", "A"}, {"A", "B", "A"}, 1},
      {"empty ignored", {"", "A", ""}, {"A"}, 1},
      {"repeat of last only", {"A", "B", "B"}, {"A", "B"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NotificationsModel m{loop};
    ChangeCounter c{m};
    for (const auto& t : row.shown) m.showMessage(t);
    EXPECT_EQ(m.messages(), row.queue);
    EXPECT_EQ(c.count, row.notifications);
  }
}

// The four seconds of B start when A leaves, not when B was queued: A goes at 4000 ms and B at
// 8000 ms. The steps of 3999 ms and 1 ms pin both ends exactly.
TEST_F(NotificationsModelTest, EachMessageIsShownFourSecondsOneAfterAnother) {
  model.showMessage("A");
  model.showMessage("A");
  model.showMessage("B");
  EXPECT_EQ(changes.take(), 1);
  loop.advance(3999ms);
  EXPECT_EQ(model.firstMessage(), "A");
  loop.advance(1ms);
  EXPECT_EQ(model.messages(), Msgs{"B"});
  EXPECT_EQ(changes.take(), 1);
  loop.advance(3999ms);
  EXPECT_EQ(model.firstMessage(), "B");
  loop.advance(1ms);
  EXPECT_TRUE(model.isEmpty());
  EXPECT_EQ(changes.take(), 1);
  // An empty queue must leave no timer behind.
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

// A is shown at 0 ms and cleared at 3000 ms, then B is shown at once. If the timer of A survived
// the clear, it would remove B at 4000 ms, so B must still be there then and go at 7000 ms.
TEST_F(NotificationsModelTest, ClearWithARunningFadeGivesTheNextMessageItsFullTime) {
  model.showMessage("A");
  loop.advance(3000ms);
  model.clearMessages();
  EXPECT_TRUE(model.isEmpty());
  // One change for showing A and one for clearing it.
  EXPECT_EQ(changes.take(), 2);
  model.clearMessages();  // already empty: no notification
  EXPECT_EQ(changes.take(), 0);
  model.showMessage("B");
  loop.advance(1000ms);  // the old timer would have fired here
  ASSERT_FALSE(model.isEmpty());
  EXPECT_EQ(model.firstMessage(), "B");
  loop.advance(3000ms);
  EXPECT_TRUE(model.isEmpty());
}

class FeedbackModelTest : public ModelTest {
 protected:
  // Declared before the feedback model because that model takes it in its constructor, and members
  // are built in order of declaration.
  NotificationsModel notifications{loop};
  FeedbackModel model{services(), notifications};
  ChangeCounter changes{model};

  // The sentiment has to be set first: changing it clears the description, so the other order
  // would lose the text.
  void fill(bool good, const std::string& text) {
    model.toggleSentiment(good);
    model.setDescription(text);
  }
  // Delivers the host's verdict on a submission, which is separate from the answer to the
  // submitFeedback call.
  void feedbackEvent(bool success) {
    raise([&](vader_api::NativeEvents& ev) {
      ev.feedbackEvent(vader_api::FeedbackEventData{success}, {}, {});
    });
  }
};

TEST_F(FeedbackModelTest, SentimentChangeClearsTheDescriptionTheSameOneKeepsIt) {
  fill(true, "clear voice");
  changes.take();
  model.toggleSentiment(true);
  EXPECT_EQ(model.description(), "clear voice");
  EXPECT_EQ(changes.take(), 0);
  model.toggleSentiment(false);
  EXPECT_FALSE(model.description().has_value());
  // The optional is compared with a value, so an unset sentiment would fail here too: it must hold
  // false, not nothing.
  EXPECT_EQ(model.sentiment(), false);
  EXPECT_EQ(changes.take(), 1);
}

// The second submit() comes before the loop has run, so it meets the lock set by the first and
// only logs. The form becomes submitted through the success event, not through the completed call.
TEST_F(FeedbackModelTest, SubmitSendsOnceAndTheSuccessEventMarksItSubmitted) {
  fill(false, "echo on calls");
  model.submit();
  EXPECT_TRUE(model.isSubmitting());
  model.submit();  // second while the first is under way
  EXPECT_TRUE(logged("[INFO] FeedbackModel: Can't send feedback - previous submit in progress"));
  loop.runUntilIdle();
  ASSERT_EQ(callsOf("submitFeedback").size(), 1u);
  EXPECT_EQ(callsOf("submitFeedback")[0], (vader_api::List{false, "echo on calls"}));
  EXPECT_TRUE(logged("FeedbackModel: Feedback native call completed data: {success: true, "
                     "sentiment: bad, description: echo on calls, method: submitFeedback}"));
  EXPECT_TRUE(model.isSubmitting());  // the answer alone changes nothing
  feedbackEvent(true);
  EXPECT_TRUE(model.isSubmitted());
  EXPECT_FALSE(model.isSubmitting());
  EXPECT_TRUE(notifications.isEmpty());
}

// The log prints description, then sentiment. The first try has neither ('null'/'null'), the
// second has only the sentiment ('null'/'true'), and neither one locks the form.
TEST_F(FeedbackModelTest, MissingDataSendsNothing) {
  model.submit();
  model.toggleSentiment(true);
  model.submit();
  loop.runUntilIdle();
  EXPECT_TRUE(callsOf("submitFeedback").empty());
  EXPECT_TRUE(logged("FeedbackModel: Can't send feedback - some required data is null: 'null'/'null'"));
  EXPECT_TRUE(logged("FeedbackModel: Can't send feedback - some required data is null: 'null'/'true'"));
  EXPECT_FALSE(model.isSubmitting());
}

TEST_F(FeedbackModelTest, AFailureEventShowsTheMessageAndClearsTheForm) {
  fill(true, "great");
  model.submit();
  loop.runUntilIdle();
  // Drops the changes made by filling and submitting, so the count below belongs to the failure
  // event alone, which clears both fields in one notification.
  changes.take();
  feedbackEvent(false);
  EXPECT_EQ(notifications.messages(), Msgs{"Feedback submission failed"});
  EXPECT_FALSE(model.sentiment().has_value());
  EXPECT_FALSE(model.description().has_value());
  EXPECT_FALSE(model.isSubmitting());
  EXPECT_FALSE(model.isSubmitted());
  EXPECT_EQ(changes.take(), 1);
}

// Here the call itself fails, so no feedback event is raised and the model must unlock the form
// from the error alone.
TEST_F(FeedbackModelTest, AChannelErrorReportsAFailedSubmissionAndClearsTheForm) {
  host.api.errors["submitFeedback"] = vader_api::NativeApiError("channel-error", "gone");
  fill(true, "great");
  model.submit();
  loop.runUntilIdle();
  EXPECT_TRUE(logged("[ERROR] FeedbackModel: Feedback native call failed data: {error: "
                     "NativeApiError(channel-error, gone), sentiment: good, description: great, "
                     "method: submitFeedback}"));
  // Like a failed feedback event: the message and an empty, unlocked form.
  EXPECT_FALSE(model.isSubmitting());
  EXPECT_FALSE(model.description().has_value());
  EXPECT_FALSE(model.sentiment().has_value());
  EXPECT_EQ(notifications.firstMessage(), FeedbackModel::kFailureMessage);
  // With the error removed, a second submission shows that the form is usable again. The count of
  // two includes the failed call.
  host.api.errors.clear();
  fill(true, "great");
  model.submit();
  loop.runUntilIdle();
  EXPECT_EQ(callsOf("submitFeedback").size(), 2u);
}

TEST_F(FeedbackModelTest, ResetFormNotifies) {
  fill(true, "x");
  changes.take();
  model.resetForm();
  EXPECT_FALSE(model.sentiment().has_value());
  EXPECT_EQ(changes.take(), 1);
}

}  // namespace
}  // namespace vader::ui
