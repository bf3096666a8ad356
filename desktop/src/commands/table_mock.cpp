// Commands of the mock server. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.

#include "base/value.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

// Read as any JSON value until the mock server brings the readers of MockMode and RecordingDraft
// (any JSON value still fails on a missing required key).
using MockModeArg = base::Value;
using RecordingDraftListArg = base::Value;  // list of RecordingDraft

void add_mock_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("mock_start", HS,
                  args(text("root"), port("port"), opt_text("environment"), record<MockModeArg>("mode"),
                       boolean("record"), opt_record<RecordingDraftListArg>("drafts"))),
        not_built("mock_stop", S, args(opt_id("sessionId"))),
        not_built("mock_exchange", S, args(id("id"), id("sessionId"))),
        not_built("mock_clear", S, args(id("sessionId"))),
        not_built("mock_record", S, args(text("root"), id("id"), id("sessionId"))),
        not_built("mock_recordings", S, args(id("sessionId"))),
        not_built("mock_resolve_recording", S, args(id("sessionId"), text("path"), id("revision"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
