// Settings forms: one mechanism for every form post that may change the
// settings. The handler works out the form on the record while the settings
// before are kept aside; the record keeps the handler's changes only when
// the form was accepted and saved (SettingsForm_Save, or an upload that
// Settings_Import wrote). A refused form, one that saved nothing, or one
// whose save failed gets the settings before back, so the agent runs with
// what agent.ini holds. A failed save is recorded at level 3 and answered
// with its reason instead of success; an accepted change is recorded at
// level 1 with the account, the client address and what changed.
#pragma once

#include <functional>

struct SettingsStore;

// Runs handler (which answers through WebReply_Set) for a post of an
// account of the level (0 admin, 1 device manager, 2 user) as above.
void SettingsForm_Run(SettingsStore& store, int level, const std::function<void()>& handler);

// Saves store's agent.ini for the form being run; 1, or 0 when it failed
// (the run then ends as a failure).
int SettingsForm_Save(SettingsStore& store);

// Marks the form being run as saved by an upload that wrote agent.ini itself.
void SettingsForm_Applied();

// Marks the form being run as failed to save (an upload that could not be
// stored or applied); Settings_SaveError says why.
void SettingsForm_Failed();
