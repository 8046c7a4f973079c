// The program's console window: its lines are written byte for byte.
#pragma once

namespace qd::platform {

// Makes standard output write its bytes as given. Windows starts a program's stdout in text
// mode, where every line feed is written as CR LF; this puts it in binary mode, so that the
// start-up lines end in a line feed alone, as everywhere else. Elsewhere there is nothing to
// change. False when the mode could not be set. Call before anything is written.
bool writeStdoutAsBytes();

}  // namespace qd::platform
