#include "Intelligence/FrameSearch/Screens/KeyDetailConfiguration.h"

namespace murmory::ai {

KeyDetailConfiguration KeyDetailConfiguration::standard() {
  static const KeyDetailConfiguration value = [] {
    KeyDetailConfiguration c;
    c.commandVerbs = {"Add",        "Approve",    "Assert",    "Backup",    "Block",      "Build",     "Checkpoint",
                      "Clear",      "Close",      "Compare",   "Complete",  "Compress",   "Confirm",   "Connect",
                      "Convert",    "ConvertFrom", "ConvertTo", "Copy",     "Debug",      "Deny",      "Deploy",
                      "Disable",    "Disconnect", "Dismount",  "Edit",      "Enable",     "Enter",     "Exit",
                      "Expand",     "Export",     "Find",      "Format",    "Get",        "Grant",     "Group",
                      "Hide",       "Import",     "Initialize", "Install",  "Invoke",     "Join",      "Limit",
                      "Lock",       "Measure",    "Merge",     "Mount",     "Move",       "New",       "Open",
                      "Optimize",   "Out",        "Ping",      "Pop",       "Protect",    "Publish",   "Push",
                      "Read",       "Receive",    "Redo",      "Register",  "Remove",     "Rename",    "Repair",
                      "Request",    "Reset",      "Resize",    "Resolve",   "Restart",    "Restore",   "Resume",
                      "Revoke",     "Save",       "Search",    "Select",    "Send",       "Set",       "Show",
                      "Skip",       "Split",      "Start",     "Step",      "Stop",       "Submit",    "Suspend",
                      "Switch",     "Sync",       "Test",      "Trace",     "Unblock",    "Undo",      "Uninstall",
                      "Unlock",     "Unprotect",  "Unpublish", "Unregister", "Update",    "Use",       "Wait",
                      "Watch",      "Write"};
    c.commandPrefixes = {"az ",   "gh ",   "git ",  "kubectl ", "helm ",      "docker ", "curl ",
                         "wget ", "ssh ",  "scp ",  "npm ",     "npx ",       "pnpm ",   "yarn ",
                         "pip ",  "pip3 ", "brew ", "sudo ",    "aws ",       "gcloud ", "terraform ",
                         "dotnet ", "python ", "python3 ", "node ", "mysql ", "psql ", "openssl "};
    // The meeting services' own web domains.
    c.ignoredDomains = {"teams.microsoft.com", "zoom.us", "meet.google.com", "microsoft.com", "teams.live.com"};
    c.maximumPerCategory = {{KeyDetailCategory::credentials, 20}, {KeyDetailCategory::ids, 20},
                            {KeyDetailCategory::commands, 20},    {KeyDetailCategory::links, 8},
                            {KeyDetailCategory::accounts, 8},     {KeyDetailCategory::other, 8}};
    return c;
  }();
  return value;
}

}  // namespace murmory::ai
