#pragma once

// GStreamer with its webrtcbin API. That API is marked unstable, and its headers warn unless the
// includer declares that it knows; the files that drive webrtcbin include GStreamer through here,
// so the declaration stays with them and the rest of the code is compiled without it.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
