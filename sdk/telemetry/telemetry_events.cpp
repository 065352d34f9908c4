// The events of the telemetry service: each operation builds its properties on the calling
// thread and queues one envelope.
#include <spdlog/spdlog.h>

#include "sdk/agent/agent_details.h"
#include "sdk/agent/agent_events.h"
#include "sdk/core/json_read.h"
#include "sdk/telemetry/telemetry_service.h"

namespace vader {

namespace {

// Gives the flag as text, so the property is a JSON string like the literal "False" values beside
// it, not a JSON boolean.
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

}  // namespace

// Workspace 12 and login "ann" give "vader.12.ann". It reads only its argument, so it needs no
// lock.
std::string TelemetryService::BuildAgentUserId(const AgentDetails& agent) {
  return "vader." + std::to_string(agent.userContext.Agent.workspaceId) + "." + agent.userContext.LoginId;
}

// True means that the event was queued, not that it was delivered; false means that the text could
// not be parsed and nothing was queued. JSON that is not an object, such as [1], still returns
// true, but BuildEnvelope's merge replaces it with an object holding only the common properties. A
// caller's property with the name of a common one is overwritten there.
bool TelemetryService::SendCustomEvent(const std::string& name, const std::string& propertiesJson) {
  nlohmann::json properties;
  try {
    // Bounded like the portal's answers: the envelope is copied and dumped recursively, on
    // the caller's thread (the app's GUI thread) among others.
    properties = json_read::ParseBounded(propertiesJson);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to parse custom event properties: {}", e.what());
    return false;
  }
  QueueEvent(name, std::move(properties));
  return true;
}

// The order matters: the agent's identity is stored first, because the lookup callback and the
// envelope both read it, then the collector is looked up, and last the login event is queued.
// EnsureTelemetryUrl can block for its first fetch, and the login event waits for that.
void TelemetryService::AgentActivated(const AgentDetails& agent, const std::string& installerId) {
  const UserContext& user = agent.userContext;
  const std::string workspaceId = std::to_string(user.Agent.workspaceId);
  const std::string teamId = std::to_string(user.Agent.teamId);
  const std::string vaderId = BuildAgentUserId(agent);
  {
    // One lock covers the common properties, the tags and the workspace id, so an envelope built
    // on another thread cannot mix two agents. It must end before EnsureTelemetryUrl, which may
    // run the callback at once on this thread, where ProcessDeadQueue takes stateMutex_ itself.
    std::lock_guard lock(stateMutex_);
    common_.AgentTeamId = teamId;
    // The workspace is named by its numeric id wherever the workspace key would go: the key
    // is a sign-in credential.
    common_.AgentWorkspaceKey = workspaceId;
    lastLoginId_ = user.LoginId;
    lastWorkspaceKey_ = workspaceId;
    tags_.userId = vaderId;
    tags_.userAuthUserId = std::to_string(user.Agent.agentId);
    workspaceId_ = workspaceId;
  }
  if (configManager_) {
    // The callback can run from a retry long after this call, even after the service is gone. It
    // therefore holds a weak reference to the shared Life record and does not capture this.
    std::weak_ptr<Life> life = life_;
    configManager_->EnsureTelemetryUrl(workspaceId, environment_, [life](bool ready) {
      if (!ready) return;
      const auto alive = life.lock();
      if (!alive) return;
      // Held for the whole of ProcessDeadQueue: the destructor takes the same mutex to clear self,
      // so it waits for a callback under way, and a later callback finds null and returns.
      std::lock_guard lock(alive->mutex);
      if (alive->self == nullptr) return;
      spdlog::info("TelemetryService: Telemetry URL is now available, processing dead queue");
      alive->self->ProcessDeadQueue();
    });
  }
  const SystemInfo& info = systemInfo_;
  nlohmann::json properties = {{"VaderId", vaderId},
                               {"AgentWorkspaceKey", workspaceId},
                               {"LoginId", user.LoginId},
                               {"AgentTeamId", teamId},
                               {"MachineName", info.machineName},
                               {"OperatingSystem", info.osName},
                               {"OSVersion", info.osVersion},
                               {"Username", info.userName},
                               {"UserDomainName", info.domainName},
                               {"AutoLogin", "False"},
                               {"Auth0UserId", ""},
                               {"InstallerId", installerId},
                               {"CPUModel", info.cpuName}};
  {
    // The lock is taken afresh since the first was released before the lookup. SetEngineInfo and
    // SetProductType write these values under it from other calls.
    std::lock_guard lock(stateMutex_);
    properties["ModelVersion"] = modelVersion_;
    properties["ModelSpecialization"] = Specialization();
    properties["ModelType"] = ModelType();
  }
  QueueEvent("AgentLoginEvent", std::move(properties));
}

// The login and workspace come from what AgentActivated remembered, as the result is read here
// only for the reason. workspaceId_ is left set, so the worker can still find the collector when
// it delivers this event.
void TelemetryService::AgentDeactivated(const DeactivationEventData& result) {
  // The first match wins: a disabled user whose login has also expired is reported as "Disabled".
  // With none of the three flags set the reason is "Click".
  const char* reason = (result.userDisabled || result.userNotFound) ? "Disabled"
                       : result.loginExpired                       ? "ActivatedOnAnotherMachine"
                                                                   : "Click";
  nlohmann::json properties;
  {
    std::lock_guard lock(stateMutex_);
    properties = {{"WorkspaceKey", lastWorkspaceKey_},
                  {"LoginId", lastLoginId_},
                  {"Reason", reason},
                  {"ModelType", ModelType()}};
  }
  // Must come before the clearing below: QueueEvent copies the common properties and tags into the
  // envelope during this call, so the logout event still names the agent while later ones do not.
  QueueEvent("AgentLogoutEvent", std::move(properties));
  std::lock_guard lock(stateMutex_);
  common_.AgentTeamId.clear();
  common_.AgentWorkspaceKey.clear();
  lastLoginId_.clear();
  lastWorkspaceKey_.clear();
  tags_.userId.clear();
  tags_.userAuthUserId.clear();
}

// What comes from the arguments is put together without a lock; only the model values, which other
// calls may change, are read under stateMutex_. The inner scope ends before QueueEvent, which
// takes that mutex again.
void TelemetryService::AudioSessionStateChanged(const std::string& processName, AudioDeviceState state, bool enabled,
                                                const std::string& headsetId, const std::string& defaultCaptureName) {
  nlohmann::json properties = {{"ProcessName", processName},
                               {"State", std::string(GetEnumName(state))},
                               {"IsVaderEnabled", TrueFalse(enabled)},
                               {"IsInputDeviceMuted", "False"},
                               {"HeadsetInUse", headsetId},
                               {"DefaultMicrophoneInSystemSounds", defaultCaptureName}};
  {
    std::lock_guard lock(stateMutex_);
    properties["ModelVersion"] = modelVersion_;
    properties["ModelSpecialization"] = Specialization();
    properties["ModelType"] = ModelType();
  }
  QueueEvent("AudioSessionStateChangedEvent", std::move(properties));
}

// The direction is told by the event name alone; both events carry the same property.
void TelemetryService::ScreenLockChanged(bool locked) {
  nlohmann::json properties;
  {
    std::lock_guard lock(stateMutex_);
    properties = {{"ModelType", ModelType()}};
  }
  QueueEvent(locked ? "ScreenLockEvent" : "ScreenUnlockEvent", std::move(properties));
}

// ModelType is taken from the argument here, not from the product type set by SetProductType as in
// the other events. The two directions differ in shape: an enabled event has Reason and
// Specialization, a disabled one has Reason and AgentReason.
void TelemetryService::SynthesisToggled(bool enabled, SynthesisContext context, const std::string& reason,
                                        bool deviceMissing, bool isMic, ProductType productType) {
  nlohmann::json properties = {{"Context", std::string(GetEnumName(context))},
                               {"ModelType", std::string(GetEnumName(productType))}};
  if (enabled) {
    properties["Reason"] = reason;
    // Guards only the engine state that Specialization reads, and is released at the end of this
    // branch, before QueueEvent needs the same mutex.
    std::lock_guard lock(stateMutex_);
    properties["Specialization"] = Specialization();
  } else {
    std::string why;
    std::string agentReason;
    // A missing device outranks the context: with isMic and an Admin context the reason is still
    // "MissingInputDevice". AgentReason is then empty and the caller's reason is not sent.
    if (deviceMissing) {
      why = isMic ? "MissingInputDevice" : "MissingOutputDevice";
    } else if (context == SynthesisContext::Admin) {
      why = "LockedByAdmin";
    } else if (context == SynthesisContext::User) {
      // The caller's text moves to AgentReason: a reason of "noisy" is sent as Reason "Click" and
      // AgentReason "noisy".
      why = "Click";
      agentReason = reason;
    } else if (context == SynthesisContext::UserPreference) {
      // A fixed text is sent here and the caller's reason is not used.
      why = "Automatic";
      agentReason = "User preference";
    } else {
      why = std::string(SynthesisContextDescription(context));
      agentReason = reason;
    }
    properties["Reason"] = why;
    properties["AgentReason"] = agentReason;
  }
  // Two flags pick one of four names: enabled false and isMic false give
  // "VaderDisabledIncomingEvent".
  const char* name = enabled ? (isMic ? "VaderEnabledEvent" : "VaderEnabledIncomingEvent")
                             : (isMic ? "VaderDisabledEvent" : "VaderDisabledIncomingEvent");
  QueueEvent(name, std::move(properties));
}

// The figures are passed on as they are, each group with its availability flags, so the receiver
// can tell a measured zero from a figure that was not available. Both event names carry the same
// properties.
void TelemetryService::PerformanceReport(const SystemPerformanceInfo& info, bool pipelineStopped) {
  nlohmann::json properties = {{"DurationMinutes", info.durationMinutes},
                               {"TotalFrameDrops", info.totalFrameDrops},
                               {"TotalFrameDropsIncomingFlow", info.totalFrameDropsIncomingFlow},
                               {"SystemCpuP10", info.systemCpuP10},
                               {"SystemCpuP50", info.systemCpuP50},
                               {"SystemCpuP90", info.systemCpuP90},
                               {"SystemCpuP99", info.systemCpuP99},
                               {"ProcessCpuP10", info.processCpuP10},
                               {"ProcessCpuP50", info.processCpuP50},
                               {"ProcessCpuP90", info.processCpuP90},
                               {"ProcessCpuP99", info.processCpuP99},
                               {"ProcessMemoryMB", info.processMemoryMB},
                               {"SystemCpuAvailable", info.systemCpuAvailable},
                               {"ProcessCpuAvailable", info.processCpuAvailable},
                               {"SystemMemoryAvailable", info.systemMemoryAvailable},
                               {"ProcessMemoryAvailable", info.processMemoryAvailable}};
  // Logged before ModelType and the common properties are added, so the line shows the measured
  // figures only.
  spdlog::debug("Telemetry PERF event: {}", properties.dump());
  {
    std::lock_guard lock(stateMutex_);
    properties["ModelType"] = ModelType();
  }
  QueueEvent(pipelineStopped ? "AudioPipelineStoppedEvent" : "FrameDropsDetectedEvent", std::move(properties));
}

// The version given here belongs to the personalisation and has its own key,
// PersonalisationModelVersion; the engine's modelVersion_ is not part of this event.
void TelemetryService::VoicePersonalisationChanged(const std::string& action, const std::string& type,
                                                   const std::string& reason, const std::string& usedMic,
                                                   const std::string& modelVersion) {
  nlohmann::json properties = {{"Action", action},
                               {"Type", type},
                               {"Reason", reason},
                               {"UsedMic", usedMic},
                               {"PersonalisationModelVersion", modelVersion}};
  {
    std::lock_guard lock(stateMutex_);
    properties["ModelType"] = ModelType();
  }
  QueueEvent("VoicePersonalisationEvent", std::move(properties));
}

}  // namespace vader
