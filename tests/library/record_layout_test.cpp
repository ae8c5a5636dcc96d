/*
 * The daemon on a device reads and writes these records with its own header; a field out of
 * place here would corrupt its memory. The expected offsets follow the platform's field order
 * laid out by the C rules under the ABI being built: ints and enums 4 bytes, chars 1, pointers
 * as wide as the target's (8 on an LP64 host, 4 on the 32-bit ARM device), each field at the
 * next multiple of its alignment.
 */
#include <telephony/ril.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <sys/time.h>

namespace {

/* The platform's record as a list of field kinds, laid out one field after the other. */
enum class Kind { Int, Char, Ptr };

class Layout {
  public:
    /* Offset of the next field of this kind. */
    size_t next(Kind k)
    {
        const size_t size = k == Kind::Int ? 4 : k == Kind::Char ? 1 : sizeof(void *);
        const size_t align = k == Kind::Int ? alignof(int) : k == Kind::Char ? 1 : alignof(void *);
        const size_t at = roundUp(end_, align);
        end_ = at + size;
        maxAlign_ = align > maxAlign_ ? align : maxAlign_;
        return at;
    }
    /* Offset of an embedded array of `count` records laid out as `inner`. */
    size_t array(const Layout &inner, size_t count)
    {
        const size_t at = roundUp(end_, inner.maxAlign_);
        end_ = at + inner.size() * count;
        maxAlign_ = inner.maxAlign_ > maxAlign_ ? inner.maxAlign_ : maxAlign_;
        return at;
    }
    size_t size() const { return roundUp(end_, maxAlign_); }

  private:
    static size_t roundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
    size_t end_ = 0;
    size_t maxAlign_ = 1;
};

constexpr Kind I = Kind::Int, C = Kind::Char, P = Kind::Ptr;

} // namespace

#define EXPECT_FIELD(type, field, off) EXPECT_EQ(offsetof(type, field), size_t{off}) << #type "." #field
/* The fields of one record, in the platform's order, each of the kind given. */
#define EXPECT_NEXT(layout, type, field, kind) EXPECT_FIELD(type, field, (layout).next(kind))

TEST(RecordLayout, CardAndApplicationStatus)
{
    Layout app;
    EXPECT_NEXT(app, RIL_AppStatus, app_type, I);
    EXPECT_NEXT(app, RIL_AppStatus, app_state, I);
    EXPECT_NEXT(app, RIL_AppStatus, perso_substate, I);
    EXPECT_NEXT(app, RIL_AppStatus, aid_ptr, P);
    EXPECT_NEXT(app, RIL_AppStatus, app_label_ptr, P);
    EXPECT_NEXT(app, RIL_AppStatus, pin1_replaced, I);
    EXPECT_NEXT(app, RIL_AppStatus, pin1, I);
    EXPECT_NEXT(app, RIL_AppStatus, pin2, I);
    EXPECT_EQ(sizeof(RIL_AppStatus), app.size());

    Layout card;
    EXPECT_NEXT(card, RIL_CardStatus, card_state, I);
    EXPECT_NEXT(card, RIL_CardStatus, universal_pin_state, I);
    EXPECT_NEXT(card, RIL_CardStatus, gsm_umts_subscription_app_index, I);
    EXPECT_NEXT(card, RIL_CardStatus, cdma_subscription_app_index, I);
    EXPECT_NEXT(card, RIL_CardStatus, num_applications, I);
    EXPECT_FIELD(RIL_CardStatus, applications, card.array(app, RIL_CARD_MAX_APPS));
    EXPECT_EQ(sizeof(RIL_CardStatus), card.size());
}

TEST(RecordLayout, CallRecordsKeepTheFiveSingleByteFlags)
{
    Layout call;
    EXPECT_NEXT(call, RIL_Call, state, I);
    EXPECT_NEXT(call, RIL_Call, index, I);
    EXPECT_NEXT(call, RIL_Call, toa, I);
    EXPECT_NEXT(call, RIL_Call, isMpty, C);
    EXPECT_NEXT(call, RIL_Call, isMT, C);
    EXPECT_NEXT(call, RIL_Call, als, C);
    EXPECT_NEXT(call, RIL_Call, isVoice, C);
    EXPECT_NEXT(call, RIL_Call, isVoicePrivacy, C);
    EXPECT_NEXT(call, RIL_Call, number, P);
    EXPECT_NEXT(call, RIL_Call, numberPresentation, I);
    EXPECT_NEXT(call, RIL_Call, name, P);
    EXPECT_NEXT(call, RIL_Call, namePresentation, I);
    EXPECT_NEXT(call, RIL_Call, uusInfo, P);
    EXPECT_EQ(sizeof(RIL_Call), call.size());
    EXPECT_FIELD(RIL_Call, isMT, 13u); /* the flags are bytes whatever the word size */

    Layout uus;
    EXPECT_NEXT(uus, RIL_UUS_Info, uusType, I);
    EXPECT_NEXT(uus, RIL_UUS_Info, uusDcs, I);
    EXPECT_NEXT(uus, RIL_UUS_Info, uusLength, I);
    EXPECT_NEXT(uus, RIL_UUS_Info, uusData, P);

    Layout dial;
    EXPECT_NEXT(dial, RIL_Dial, address, P);
    EXPECT_NEXT(dial, RIL_Dial, clir, I);
    EXPECT_NEXT(dial, RIL_Dial, uusInfo, P);
    EXPECT_EQ(sizeof(RIL_Dial), dial.size());
}

TEST(RecordLayout, SimIoAndMessageRecords)
{
    Layout io;
    EXPECT_NEXT(io, RIL_SIM_IO, command, I);
    EXPECT_NEXT(io, RIL_SIM_IO, fileid, I);
    EXPECT_NEXT(io, RIL_SIM_IO, path, P);
    EXPECT_NEXT(io, RIL_SIM_IO, p1, I);
    EXPECT_NEXT(io, RIL_SIM_IO, p2, I);
    EXPECT_NEXT(io, RIL_SIM_IO, p3, I);
    EXPECT_NEXT(io, RIL_SIM_IO, data, P);
    EXPECT_NEXT(io, RIL_SIM_IO, pin2, P);
    EXPECT_EQ(sizeof(RIL_SIM_IO), io.size());

    Layout ioResponse;
    EXPECT_NEXT(ioResponse, RIL_SIM_IO_Response, sw1, I);
    EXPECT_NEXT(ioResponse, RIL_SIM_IO_Response, sw2, I);
    EXPECT_NEXT(ioResponse, RIL_SIM_IO_Response, simResponse, P);

    Layout sms;
    EXPECT_NEXT(sms, RIL_SMS_Response, messageRef, I);
    EXPECT_NEXT(sms, RIL_SMS_Response, ackPDU, P);
    EXPECT_NEXT(sms, RIL_SMS_Response, errorCode, I);
    EXPECT_EQ(sizeof(RIL_SMS_Response), sms.size());

    Layout write;
    EXPECT_NEXT(write, RIL_SMS_WriteArgs, status, I);
    EXPECT_NEXT(write, RIL_SMS_WriteArgs, pdu, P);
    EXPECT_NEXT(write, RIL_SMS_WriteArgs, smsc, P);
}

TEST(RecordLayout, ServiceNetworkAndDataRecords)
{
    Layout forward;
    EXPECT_NEXT(forward, RIL_CallForwardInfo, status, I);
    EXPECT_NEXT(forward, RIL_CallForwardInfo, reason, I);
    EXPECT_NEXT(forward, RIL_CallForwardInfo, serviceClass, I);
    EXPECT_NEXT(forward, RIL_CallForwardInfo, toa, I);
    EXPECT_NEXT(forward, RIL_CallForwardInfo, number, P);
    EXPECT_NEXT(forward, RIL_CallForwardInfo, timeSeconds, I);
    EXPECT_EQ(sizeof(RIL_CallForwardInfo), forward.size());

    Layout broadcast;
    EXPECT_NEXT(broadcast, RIL_GSM_BroadcastSmsConfigInfo, fromServiceId, I);
    EXPECT_NEXT(broadcast, RIL_GSM_BroadcastSmsConfigInfo, toServiceId, I);
    EXPECT_NEXT(broadcast, RIL_GSM_BroadcastSmsConfigInfo, fromCodeScheme, I);
    EXPECT_NEXT(broadcast, RIL_GSM_BroadcastSmsConfigInfo, toCodeScheme, I);
    EXPECT_NEXT(broadcast, RIL_GSM_BroadcastSmsConfigInfo, selected, C);
    EXPECT_EQ(sizeof(RIL_GSM_BroadcastSmsConfigInfo), broadcast.size());

    Layout cell;
    EXPECT_NEXT(cell, RIL_NeighboringCell, cid, P);
    EXPECT_NEXT(cell, RIL_NeighboringCell, rssi, I);

    Layout data;
    EXPECT_NEXT(data, RIL_Data_Call_Response, cid, I);
    EXPECT_NEXT(data, RIL_Data_Call_Response, active, I);
    EXPECT_NEXT(data, RIL_Data_Call_Response, type, P);
    EXPECT_NEXT(data, RIL_Data_Call_Response, apn, P);
    EXPECT_NEXT(data, RIL_Data_Call_Response, address, P);
    EXPECT_EQ(sizeof(RIL_Data_Call_Response), data.size());
}

TEST(RecordLayout, CallbackTables)
{
    Layout functions;
    EXPECT_NEXT(functions, RIL_RadioFunctions, version, I);
    EXPECT_NEXT(functions, RIL_RadioFunctions, onRequest, P);
    EXPECT_NEXT(functions, RIL_RadioFunctions, onStateRequest, P);
    EXPECT_NEXT(functions, RIL_RadioFunctions, supports, P);
    EXPECT_NEXT(functions, RIL_RadioFunctions, onCancel, P);
    EXPECT_NEXT(functions, RIL_RadioFunctions, getVersion, P);
    Layout env;
    EXPECT_NEXT(env, RIL_Env, OnRequestComplete, P);
    EXPECT_NEXT(env, RIL_Env, OnUnsolicitedResponse, P);
    EXPECT_NEXT(env, RIL_Env, RequestTimedCallback, P);
    EXPECT_EQ(sizeof(RIL_RadioState), 4u);
    EXPECT_EQ(sizeof(RIL_Errno), 4u);
    /* RequestTimedCallback's delay is the platform's struct timeval: two longs, so a 32-bit
     * build must keep the 32-bit time_t of the device. */
    EXPECT_EQ(sizeof(time_t), sizeof(long));
    EXPECT_EQ(sizeof(struct timeval), 2 * sizeof(long));
}

TEST(RecordLayout, CodesOfTheInterface)
{
    EXPECT_EQ(RIL_REQUEST_GET_SIM_STATUS, 1);
    EXPECT_EQ(RIL_REQUEST_GPRS_REGISTRATION_STATE, 21);
    EXPECT_EQ(RIL_REQUEST_OEM_HOOK_RAW, 59);
    EXPECT_EQ(RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING, 103);
    EXPECT_EQ(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED, 1000);
    EXPECT_EQ(RIL_UNSOL_RESTRICTED_STATE_CHANGED, 1023);
    EXPECT_EQ(RIL_E_SIM_ABSENT, 11);
    EXPECT_EQ(RADIO_STATE_NV_READY, 9);
    EXPECT_EQ(RIL_PERSOSUBSTATE_SIM_NETWORK, 3);
    EXPECT_EQ(RIL_CARD_MAX_APPS, 8);
    EXPECT_EQ(RIL_RESTRICTED_STATE_PS_ALL, 0x10);
}
