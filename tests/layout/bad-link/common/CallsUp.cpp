// A core-runtime file that calls a function of the headset client above it.
int headsetFrameCount();

int framesSoFar() { return headsetFrameCount() + 1; }
