/*
 * The CLIP query: whether the network presents the caller's number to this subscriber
 * (27.007 §7.6). It sits with the toolkit, USSD and identity requests but in a file of its own,
 * and reads its answer like the voice module's other single-line queries.
 */
#include "voice.h"

/* ------------------------------------------------------------------ answer prefixes */

namespace {

constexpr const char kClipPrefix[] = "+CLIP:";

/* ------------------------------------------------------------------ handlers */

/* Answers the first number of "+CLIP: <n>,<m>": whether the presentation is shown. */
void requestQueryClip(void *, size_t, RIL_Token t)
{
    requestIntsAnswer("AT+CLIP?", kClipPrefix, 1, t);
}

/* ------------------------------------------------------------------ module tables */

const RequestRow kClipRequests[] = {
    {RIL_REQUEST_QUERY_CLIP, requestQueryClip},
};

} // namespace

extern const RilModule other_function_clip_module = {"other_function_clip", rowsOf(kClipRequests), {nullptr, 0}};
