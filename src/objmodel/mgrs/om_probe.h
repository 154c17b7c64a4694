// Tells a store's "none" from its error. The object store answers 0 for
// both and leaves a frame on the error stack only for the error, so a
// lookup that must answer error takes a probe first and asks it afterwards.
//
// Usage:
//     om_probe probe;
//     CVID t = dbcv_type(cv);
//     if (probe.failed()) return CVID_BAD;
#pragma once

#include "foundation/emi/emi.h"

class om_probe {
  public:
    om_probe() : tag_(etag_new()) {}
    ~om_probe() {
        if (tag_ != 0) etag_free(tag_);
    }
    om_probe(const om_probe&) = delete;
    om_probe& operator=(const om_probe&) = delete;
    // True when a frame was pushed since the probe was taken. Without a tag
    // (none could be allocated) any frame on the stack counts.
    bool failed() const { return !emi_empty(tag_); }

  private:
    int tag_;
};
