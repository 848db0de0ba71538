// Settings posts that fail to reach the disk. A form that changes settings is
// handled against a copy of the record: when a save it makes (or an upload)
// cannot be written, the copy is put back, so the agent runs with what
// agent.ini holds, the failure is recorded at level 3 and the answer says
// why instead of reporting success.
#pragma once

#include <functional>

struct SettingsStore;

// Runs handler (which answers through WebReply_Set) with store's record
// copied first; see above for a failed save.
void SettingsForm_Run(SettingsStore& store, const std::function<void()>& handler);

// Saves store's agent.ini for the form being run; 1, or 0 when it failed
// (the run then ends as a failure).
int SettingsForm_Save(SettingsStore& store);

// Marks the form being run as failed to save (an upload that could not be
// stored or applied); Settings_SaveError says why.
void SettingsForm_Failed();
