// Who may see and do what in the web interface: one table of every page,
// generated file and form with the highest account level number allowed
// (0 administrator, 1 device manager, 2 read-only). The web server asks it
// for every request before a page is read or a form is handled; the form
// handlers ask it again for the fields of a post, since some fields of a
// page the device manager may post are the administrator's alone.
#pragma once

#include <string_view>

// No session: only pages that need none.
inline constexpr int kAccessNoSession = -1;

// The name a path is looked up by: its last component (after the last '/'
// or '\'), or the path itself under the generated-files folder.
std::string_view Access_Name(std::string_view path);

// True when the path needs a look at the table at all: page templates
// (".asp" anywhere in it) and generated files (a "tempage" component).
// Static files (scripts, style sheet, images) are everybody's.
bool Access_Guarded(std::string_view path);

// The highest level number that may get the page or post the form named by
// the path; kAccessNoSession for pages that need no session; 0 for names
// the table does not know.
int Access_PageLevel(std::string_view path);

// True when an account of the level (kAccessNoSession: none) may get or
// post the path.
bool Access_PageAllows(int level, std::string_view path);

// The highest level number that may post a field of this name to the page
// (the page's own level when no row names the field).
int Access_FieldLevel(std::string_view page, std::string_view field);

// True when the level may post every field of the form parsed last
// (FormFields) to the page, and the page itself.
bool Access_FormAllows(int level, std::string_view page);
