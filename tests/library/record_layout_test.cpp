/*
 * The daemon on a device reads and writes these records with its own header; a field out of
 * place here would corrupt its memory. The expected offsets follow the platform's field order
 * under the host ABI (LP64): ints and enums 4 bytes, pointers 8, chars 1.
 */
#include <telephony/ril.h>

#include <gtest/gtest.h>

#include <cstddef>

#define EXPECT_FIELD(type, field, off) EXPECT_EQ(offsetof(type, field), size_t{off}) << #type "." #field

TEST(RecordLayout, CardAndApplicationStatus)
{
    EXPECT_FIELD(RIL_AppStatus, app_type, 0);
    EXPECT_FIELD(RIL_AppStatus, app_state, 4);
    EXPECT_FIELD(RIL_AppStatus, perso_substate, 8);
    EXPECT_FIELD(RIL_AppStatus, aid_ptr, 16);
    EXPECT_FIELD(RIL_AppStatus, app_label_ptr, 24);
    EXPECT_FIELD(RIL_AppStatus, pin1_replaced, 32);
    EXPECT_FIELD(RIL_AppStatus, pin1, 36);
    EXPECT_FIELD(RIL_AppStatus, pin2, 40);
    EXPECT_EQ(sizeof(RIL_AppStatus), 48u);

    EXPECT_FIELD(RIL_CardStatus, card_state, 0);
    EXPECT_FIELD(RIL_CardStatus, universal_pin_state, 4);
    EXPECT_FIELD(RIL_CardStatus, gsm_umts_subscription_app_index, 8);
    EXPECT_FIELD(RIL_CardStatus, cdma_subscription_app_index, 12);
    EXPECT_FIELD(RIL_CardStatus, num_applications, 16);
    EXPECT_FIELD(RIL_CardStatus, applications, 24);
    EXPECT_EQ(sizeof(RIL_CardStatus), 24u + 8 * 48u);
}

TEST(RecordLayout, CallRecordsKeepTheFiveSingleByteFlags)
{
    EXPECT_FIELD(RIL_Call, state, 0);
    EXPECT_FIELD(RIL_Call, index, 4);
    EXPECT_FIELD(RIL_Call, toa, 8);
    EXPECT_FIELD(RIL_Call, isMpty, 12);
    EXPECT_FIELD(RIL_Call, isMT, 13);
    EXPECT_FIELD(RIL_Call, als, 14);
    EXPECT_FIELD(RIL_Call, isVoice, 15);
    EXPECT_FIELD(RIL_Call, isVoicePrivacy, 16);
    EXPECT_FIELD(RIL_Call, number, 24);
    EXPECT_FIELD(RIL_Call, numberPresentation, 32);
    EXPECT_FIELD(RIL_Call, name, 40);
    EXPECT_FIELD(RIL_Call, namePresentation, 48);
    EXPECT_FIELD(RIL_Call, uusInfo, 56);
    EXPECT_EQ(sizeof(RIL_Call), 64u);

    EXPECT_FIELD(RIL_UUS_Info, uusType, 0);
    EXPECT_FIELD(RIL_UUS_Info, uusDcs, 4);
    EXPECT_FIELD(RIL_UUS_Info, uusLength, 8);
    EXPECT_FIELD(RIL_UUS_Info, uusData, 16);

    EXPECT_FIELD(RIL_Dial, address, 0);
    EXPECT_FIELD(RIL_Dial, clir, 8);
    EXPECT_FIELD(RIL_Dial, uusInfo, 16);
    EXPECT_EQ(sizeof(RIL_Dial), 24u);
}

TEST(RecordLayout, SimIoAndMessageRecords)
{
    EXPECT_FIELD(RIL_SIM_IO, command, 0);
    EXPECT_FIELD(RIL_SIM_IO, fileid, 4);
    EXPECT_FIELD(RIL_SIM_IO, path, 8);
    EXPECT_FIELD(RIL_SIM_IO, p1, 16);
    EXPECT_FIELD(RIL_SIM_IO, p2, 20);
    EXPECT_FIELD(RIL_SIM_IO, p3, 24);
    EXPECT_FIELD(RIL_SIM_IO, data, 32);
    EXPECT_FIELD(RIL_SIM_IO, pin2, 40);
    EXPECT_EQ(sizeof(RIL_SIM_IO), 48u);

    EXPECT_FIELD(RIL_SIM_IO_Response, sw1, 0);
    EXPECT_FIELD(RIL_SIM_IO_Response, sw2, 4);
    EXPECT_FIELD(RIL_SIM_IO_Response, simResponse, 8);

    EXPECT_FIELD(RIL_SMS_Response, messageRef, 0);
    EXPECT_FIELD(RIL_SMS_Response, ackPDU, 8);
    EXPECT_FIELD(RIL_SMS_Response, errorCode, 16);
    EXPECT_EQ(sizeof(RIL_SMS_Response), 24u);

    EXPECT_FIELD(RIL_SMS_WriteArgs, status, 0);
    EXPECT_FIELD(RIL_SMS_WriteArgs, pdu, 8);
    EXPECT_FIELD(RIL_SMS_WriteArgs, smsc, 16);
}

TEST(RecordLayout, ServiceNetworkAndDataRecords)
{
    EXPECT_FIELD(RIL_CallForwardInfo, status, 0);
    EXPECT_FIELD(RIL_CallForwardInfo, reason, 4);
    EXPECT_FIELD(RIL_CallForwardInfo, serviceClass, 8);
    EXPECT_FIELD(RIL_CallForwardInfo, toa, 12);
    EXPECT_FIELD(RIL_CallForwardInfo, number, 16);
    EXPECT_FIELD(RIL_CallForwardInfo, timeSeconds, 24);
    EXPECT_EQ(sizeof(RIL_CallForwardInfo), 32u);

    EXPECT_FIELD(RIL_GSM_BroadcastSmsConfigInfo, fromServiceId, 0);
    EXPECT_FIELD(RIL_GSM_BroadcastSmsConfigInfo, toServiceId, 4);
    EXPECT_FIELD(RIL_GSM_BroadcastSmsConfigInfo, fromCodeScheme, 8);
    EXPECT_FIELD(RIL_GSM_BroadcastSmsConfigInfo, toCodeScheme, 12);
    EXPECT_FIELD(RIL_GSM_BroadcastSmsConfigInfo, selected, 16);
    EXPECT_EQ(sizeof(RIL_GSM_BroadcastSmsConfigInfo), 20u);

    EXPECT_FIELD(RIL_NeighboringCell, cid, 0);
    EXPECT_FIELD(RIL_NeighboringCell, rssi, 8);

    EXPECT_FIELD(RIL_Data_Call_Response, cid, 0);
    EXPECT_FIELD(RIL_Data_Call_Response, active, 4);
    EXPECT_FIELD(RIL_Data_Call_Response, type, 8);
    EXPECT_FIELD(RIL_Data_Call_Response, apn, 16);
    EXPECT_FIELD(RIL_Data_Call_Response, address, 24);
    EXPECT_EQ(sizeof(RIL_Data_Call_Response), 32u);
}

TEST(RecordLayout, CallbackTables)
{
    EXPECT_FIELD(RIL_RadioFunctions, version, 0);
    EXPECT_FIELD(RIL_RadioFunctions, onRequest, 8);
    EXPECT_FIELD(RIL_RadioFunctions, onStateRequest, 16);
    EXPECT_FIELD(RIL_RadioFunctions, supports, 24);
    EXPECT_FIELD(RIL_RadioFunctions, onCancel, 32);
    EXPECT_FIELD(RIL_RadioFunctions, getVersion, 40);
    EXPECT_FIELD(RIL_Env, OnRequestComplete, 0);
    EXPECT_FIELD(RIL_Env, OnUnsolicitedResponse, 8);
    EXPECT_FIELD(RIL_Env, RequestTimedCallback, 16);
    EXPECT_EQ(sizeof(RIL_RadioState), 4u);
    EXPECT_EQ(sizeof(RIL_Errno), 4u);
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
