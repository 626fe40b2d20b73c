// The headset-client function the core-runtime fixture reaches up to.
int headsetFrameCount() { return 3; }
