// The foreground run (switch "debug"): the core runs until a key is pressed
// on the console. Called by orvServerApp::OnRun on the main thread; returns
// the process's exit status.
#pragma once

class Core;

int runForeground(Core& core);
