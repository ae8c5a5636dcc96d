/*
 * Host build of the platform's radio interface header (callback table version 3).
 *
 * On a device the library is compiled against the platform's own header; this one is written
 * to agree with it in every number and in every record's field order and type, so the library
 * built here would read and write the real daemon's records correctly.
 */
#ifndef HOST_TELEPHONY_RIL_H
#define HOST_TELEPHONY_RIL_H

#include <stddef.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* This number belongs in the version field of RIL_RadioFunctions. The records and callback tables
   below are laid out for it, so changing the number alone would announce a layout that this header
   does not have. */
#define RIL_VERSION 3
/* Sets the length of the array inside RIL_CardStatus and so that record's size. Both sides of the
   interface must be built with the same value. */
#define RIL_CARD_MAX_APPS 8

/* Opaque to the library: the value received in onRequest goes back unchanged in OnRequestComplete,
   which is how the daemon matches an answer to its request. */
typedef void *RIL_Token;

typedef enum {
    RIL_E_SUCCESS = 0,
    RIL_E_RADIO_NOT_AVAILABLE = 1,
    RIL_E_GENERIC_FAILURE = 2,
    RIL_E_PASSWORD_INCORRECT = 3,
    RIL_E_SIM_PIN2 = 4,
    RIL_E_SIM_PUK2 = 5,
    RIL_E_REQUEST_NOT_SUPPORTED = 6,
    RIL_E_CANCELLED = 7,
    RIL_E_OP_NOT_ALLOWED_DURING_VOICE_CALL = 8,
    RIL_E_OP_NOT_ALLOWED_BEFORE_REG_TO_NW = 9,
    RIL_E_SMS_SEND_FAIL_RETRY = 10,
    RIL_E_SIM_ABSENT = 11
} RIL_Errno;

/* The order is no scale of readiness: RADIO_STATE_SIM_READY (4) is below
   RADIO_STATE_RUIM_NOT_READY (5). Compare with named values, not with < or >. A zeroed variable
   reads as OFF, not as UNAVAILABLE. */
typedef enum {
    RADIO_STATE_OFF = 0,
    RADIO_STATE_UNAVAILABLE = 1,
    RADIO_STATE_SIM_NOT_READY = 2,
    RADIO_STATE_SIM_LOCKED_OR_ABSENT = 3,
    RADIO_STATE_SIM_READY = 4,
    RADIO_STATE_RUIM_NOT_READY = 5,
    RADIO_STATE_RUIM_READY = 6,
    RADIO_STATE_RUIM_LOCKED_OR_ABSENT = 7,
    RADIO_STATE_NV_NOT_READY = 8,
    RADIO_STATE_NV_READY = 9
} RIL_RadioState;

/* The values equal the <stat> field of the modem's AT+CLCC answer, so a parsed number in 0..5
   converts by a cast. */
typedef enum {
    RIL_CALL_ACTIVE = 0,
    RIL_CALL_HOLDING = 1,
    RIL_CALL_DIALING = 2,
    RIL_CALL_ALERTING = 3,
    RIL_CALL_INCOMING = 4,
    RIL_CALL_WAITING = 5
} RIL_CallState;

/* Zero means absent, so a zeroed RIL_CardStatus describes an empty slot with no applications. */
typedef enum {
    RIL_CARDSTATE_ABSENT = 0,
    RIL_CARDSTATE_PRESENT = 1,
    RIL_CARDSTATE_ERROR = 2
} RIL_CardState;

/* Serves the card-wide PIN as well as pin1 and pin2 of each application. BLOCKED can still be
   lifted with the PUK, PERM_BLOCKED cannot. */
typedef enum {
    RIL_PINSTATE_UNKNOWN = 0,
    RIL_PINSTATE_ENABLED_NOT_VERIFIED = 1,
    RIL_PINSTATE_ENABLED_VERIFIED = 2,
    RIL_PINSTATE_DISABLED = 3,
    RIL_PINSTATE_ENABLED_BLOCKED = 4,
    RIL_PINSTATE_ENABLED_PERM_BLOCKED = 5
} RIL_PinState;

typedef enum {
    RIL_APPTYPE_UNKNOWN = 0,
    RIL_APPTYPE_SIM = 1,
    RIL_APPTYPE_USIM = 2,
    RIL_APPTYPE_RUIM = 3,
    RIL_APPTYPE_CSIM = 4
} RIL_AppType;

typedef enum {
    RIL_APPSTATE_UNKNOWN = 0,
    RIL_APPSTATE_DETECTED = 1,
    RIL_APPSTATE_PIN = 2,
    RIL_APPSTATE_PUK = 3,
    RIL_APPSTATE_SUBSCRIPTION_PERSO = 4,
    RIL_APPSTATE_READY = 5
} RIL_AppState;

/* Refines RIL_APPSTATE_SUBSCRIPTION_PERSO. SIM_NETWORK is the lock that
   RIL_REQUEST_ENTER_NETWORK_DEPERSONALIZATION removes. */
typedef enum {
    RIL_PERSOSUBSTATE_UNKNOWN = 0,
    RIL_PERSOSUBSTATE_IN_PROGRESS = 1,
    RIL_PERSOSUBSTATE_READY = 2,
    RIL_PERSOSUBSTATE_SIM_NETWORK = 3
} RIL_PersoSubstate;

/* These are bits to be combined: both services barred is 0x04 | 0x10 = 0x14. NONE is zero, so test
   for it with ==, since & with it gives 0 for every state. */
#define RIL_RESTRICTED_STATE_NONE 0x00
#define RIL_RESTRICTED_STATE_CS_ALL 0x04
#define RIL_RESTRICTED_STATE_PS_ALL 0x10

typedef struct {
    RIL_AppType app_type;
    RIL_AppState app_state;
    RIL_PersoSubstate perso_substate;
    char *aid_ptr;
    char *app_label_ptr;
    int pin1_replaced;
    RIL_PinState pin1;
    RIL_PinState pin2;
} RIL_AppStatus;

/* Only the first num_applications entries count, and that number must stay within
   0..RIL_CARD_MAX_APPS. */
typedef struct {
    RIL_CardState card_state;
    RIL_PinState universal_pin_state;
    /* This index and the next are positions in applications, not application types; to select an
       entry they must be below num_applications. */
    int gsm_umts_subscription_app_index;
    int cdma_subscription_app_index;
    int num_applications;
    /* Held inline, so the record has its full size even when just one slot is filled. */
    RIL_AppStatus applications[RIL_CARD_MAX_APPS];
} RIL_CardStatus;

typedef struct {
    int uusType;
    int uusDcs;
    int uusLength;
    char *uusData;
} RIL_UUS_Info;

/* RIL_REQUEST_GET_CURRENT_CALLS answers with an array of pointers to these records, not the
   records themselves. The count comes from the byte length: two calls with 8-byte pointers give a
   responselen of 16. */
typedef struct {
    RIL_CallState state;
    int index;
    /* Type of address as in the AT commands: 145 for an international number, 129 otherwise. */
    int toa;
    /* The five flags are single bytes, and widening one would move the pointers behind them. Three
       ints take 12 bytes and the flags end at 17, so number starts at offset 20 with 4-byte
       pointers and at 24 with 8-byte ones. */
    char isMpty;
    char isMT;
    char als;
    char isVoice;
    char isVoicePrivacy;
    char *number;
    int numberPresentation;
    char *name;
    int namePresentation;
    RIL_UUS_Info *uusInfo;
} RIL_Call;

typedef struct {
    char *address;
    /* 0 follows the subscription's default, 1 hides the caller's number and 2 shows it, as in
       AT+CLIR. */
    int clir;
    RIL_UUS_Info *uusInfo;
} RIL_Dial;

/* The numeric fields follow the parameters of AT+CRSM. data and pin2 may be null when the command
   has no use for them. */
typedef struct {
    int command;
    int fileid;
    char *path;
    int p1;
    int p2;
    int p3;
    char *data;
    char *pin2;
} RIL_SIM_IO;

/* The card's own verdict is in sw1 and sw2, apart from the RIL_Errno: a request can complete with
   RIL_E_SUCCESS and still carry a card error. 0x90, 0x00 is the normal ending. */
typedef struct {
    int sw1;
    int sw2;
    char *simResponse;
} RIL_SIM_IO_Response;

typedef struct {
    int messageRef;
    char *ackPDU;
    int errorCode;
} RIL_SMS_Response;

typedef struct {
    int status;
    char *pdu;
    char *smsc;
} RIL_SMS_WriteArgs;

/* Used both to set forwarding and to report it. serviceClass is a sum of bits: voice 1, data 2 and
   fax 4 make 7. */
typedef struct {
    int status;
    int reason;
    int serviceClass;
    int toa;
    char *number;
    int timeSeconds;
} RIL_CallForwardInfo;

/* Both ranges include their ends, so a single channel 50 has fromServiceId and toServiceId equal
   to 50. */
typedef struct {
    int fromServiceId;
    int toServiceId;
    int fromCodeScheme;
    int toCodeScheme;
    unsigned char selected;
} RIL_GSM_BroadcastSmsConfigInfo;

typedef struct {
    /* A string naming a radio cell, unlike the int cid of RIL_Data_Call_Response, which is a data
       context number. */
    char *cid;
    int rssi;
} RIL_NeighboringCell;

/* Lists of these are arrays of whole records, unlike the pointer array used for RIL_Call, so the
   count is the byte length divided by sizeof(RIL_Data_Call_Response). */
typedef struct {
    int cid;
    int active;
    char *type;
    char *apn;
    char *address;
} RIL_Data_Call_Response;

/* Request codes run without gaps from 1 to 103. They are shared with the daemon as plain numbers,
   so renumbering one would make it ask for a different operation. */
#define RIL_REQUEST_GET_SIM_STATUS 1
#define RIL_REQUEST_ENTER_SIM_PIN 2
#define RIL_REQUEST_ENTER_SIM_PUK 3
#define RIL_REQUEST_ENTER_SIM_PIN2 4
#define RIL_REQUEST_ENTER_SIM_PUK2 5
#define RIL_REQUEST_CHANGE_SIM_PIN 6
#define RIL_REQUEST_CHANGE_SIM_PIN2 7
#define RIL_REQUEST_ENTER_NETWORK_DEPERSONALIZATION 8
#define RIL_REQUEST_GET_CURRENT_CALLS 9
#define RIL_REQUEST_DIAL 10
#define RIL_REQUEST_GET_IMSI 11
#define RIL_REQUEST_HANGUP 12
#define RIL_REQUEST_HANGUP_WAITING_OR_BACKGROUND 13
#define RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND 14
#define RIL_REQUEST_SWITCH_WAITING_OR_HOLDING_AND_ACTIVE 15
#define RIL_REQUEST_CONFERENCE 16
#define RIL_REQUEST_UDUB 17
#define RIL_REQUEST_LAST_CALL_FAIL_CAUSE 18
#define RIL_REQUEST_SIGNAL_STRENGTH 19
#define RIL_REQUEST_REGISTRATION_STATE 20
#define RIL_REQUEST_GPRS_REGISTRATION_STATE 21
#define RIL_REQUEST_OPERATOR 22
#define RIL_REQUEST_RADIO_POWER 23
#define RIL_REQUEST_DTMF 24
#define RIL_REQUEST_SEND_SMS 25
#define RIL_REQUEST_SEND_SMS_EXPECT_MORE 26
#define RIL_REQUEST_SETUP_DATA_CALL 27
#define RIL_REQUEST_SIM_IO 28
#define RIL_REQUEST_SEND_USSD 29
#define RIL_REQUEST_CANCEL_USSD 30
#define RIL_REQUEST_GET_CLIR 31
#define RIL_REQUEST_SET_CLIR 32
#define RIL_REQUEST_QUERY_CALL_FORWARD_STATUS 33
#define RIL_REQUEST_SET_CALL_FORWARD 34
#define RIL_REQUEST_QUERY_CALL_WAITING 35
#define RIL_REQUEST_SET_CALL_WAITING 36
#define RIL_REQUEST_SMS_ACKNOWLEDGE 37
#define RIL_REQUEST_GET_IMEI 38
#define RIL_REQUEST_GET_IMEISV 39
#define RIL_REQUEST_ANSWER 40
#define RIL_REQUEST_DEACTIVATE_DATA_CALL 41
#define RIL_REQUEST_QUERY_FACILITY_LOCK 42
#define RIL_REQUEST_SET_FACILITY_LOCK 43
#define RIL_REQUEST_CHANGE_BARRING_PASSWORD 44
#define RIL_REQUEST_QUERY_NETWORK_SELECTION_MODE 45
#define RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC 46
#define RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL 47
#define RIL_REQUEST_QUERY_AVAILABLE_NETWORKS 48
#define RIL_REQUEST_DTMF_START 49
#define RIL_REQUEST_DTMF_STOP 50
#define RIL_REQUEST_BASEBAND_VERSION 51
#define RIL_REQUEST_SEPARATE_CONNECTION 52
#define RIL_REQUEST_SET_MUTE 53
#define RIL_REQUEST_GET_MUTE 54
#define RIL_REQUEST_QUERY_CLIP 55
#define RIL_REQUEST_LAST_DATA_CALL_FAIL_CAUSE 56
#define RIL_REQUEST_DATA_CALL_LIST 57
#define RIL_REQUEST_RESET_RADIO 58
#define RIL_REQUEST_OEM_HOOK_RAW 59
#define RIL_REQUEST_OEM_HOOK_STRINGS 60
#define RIL_REQUEST_SCREEN_STATE 61
#define RIL_REQUEST_SET_SUPP_SVC_NOTIFICATION 62
#define RIL_REQUEST_WRITE_SMS_TO_SIM 63
#define RIL_REQUEST_DELETE_SMS_ON_SIM 64
#define RIL_REQUEST_SET_BAND_MODE 65
#define RIL_REQUEST_QUERY_AVAILABLE_BAND_MODE 66
#define RIL_REQUEST_STK_GET_PROFILE 67
#define RIL_REQUEST_STK_SET_PROFILE 68
#define RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND 69
#define RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE 70
#define RIL_REQUEST_STK_HANDLE_CALL_SETUP_REQUESTED_FROM_SIM 71
#define RIL_REQUEST_EXPLICIT_CALL_TRANSFER 72
#define RIL_REQUEST_SET_PREFERRED_NETWORK_TYPE 73
#define RIL_REQUEST_GET_PREFERRED_NETWORK_TYPE 74
#define RIL_REQUEST_GET_NEIGHBORING_CELL_IDS 75
#define RIL_REQUEST_SET_LOCATION_UPDATES 76
#define RIL_REQUEST_CDMA_SET_SUBSCRIPTION 77
#define RIL_REQUEST_CDMA_SET_ROAMING_PREFERENCE 78
#define RIL_REQUEST_CDMA_QUERY_ROAMING_PREFERENCE 79
#define RIL_REQUEST_SET_TTY_MODE 80
#define RIL_REQUEST_QUERY_TTY_MODE 81
#define RIL_REQUEST_CDMA_SET_PREFERRED_VOICE_PRIVACY_MODE 82
#define RIL_REQUEST_CDMA_QUERY_PREFERRED_VOICE_PRIVACY_MODE 83
#define RIL_REQUEST_CDMA_FLASH 84
#define RIL_REQUEST_CDMA_BURST_DTMF 85
#define RIL_REQUEST_CDMA_VALIDATE_AND_WRITE_AKEY 86
#define RIL_REQUEST_CDMA_SEND_SMS 87
#define RIL_REQUEST_CDMA_SMS_ACKNOWLEDGE 88
#define RIL_REQUEST_GSM_GET_BROADCAST_SMS_CONFIG 89
#define RIL_REQUEST_GSM_SET_BROADCAST_SMS_CONFIG 90
#define RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION 91
#define RIL_REQUEST_CDMA_GET_BROADCAST_SMS_CONFIG 92
#define RIL_REQUEST_CDMA_SET_BROADCAST_SMS_CONFIG 93
#define RIL_REQUEST_CDMA_SMS_BROADCAST_ACTIVATION 94
#define RIL_REQUEST_CDMA_SUBSCRIPTION 95
#define RIL_REQUEST_CDMA_WRITE_SMS_TO_RUIM 96
#define RIL_REQUEST_CDMA_DELETE_SMS_ON_RUIM 97
#define RIL_REQUEST_DEVICE_IDENTITY 98
#define RIL_REQUEST_EXIT_EMERGENCY_CALLBACK_MODE 99
#define RIL_REQUEST_GET_SMSC_ADDRESS 100
#define RIL_REQUEST_SET_SMSC_ADDRESS 101
#define RIL_REQUEST_REPORT_SMS_MEMORY_STATUS 102
#define RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING 103

/* Unsolicited codes start far above the highest request code, so the two ranges cannot meet.
   Subtracting the base gives a table index: RIL_UNSOL_SIGNAL_STRENGTH is 1009 - 1000 = 9. */
#define RIL_UNSOL_RESPONSE_BASE 1000
#define RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED 1000
#define RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED 1001
#define RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED 1002
#define RIL_UNSOL_RESPONSE_NEW_SMS 1003
#define RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT 1004
#define RIL_UNSOL_RESPONSE_NEW_SMS_ON_SIM 1005
#define RIL_UNSOL_ON_USSD 1006
#define RIL_UNSOL_ON_USSD_REQUEST 1007
#define RIL_UNSOL_NITZ_TIME_RECEIVED 1008
#define RIL_UNSOL_SIGNAL_STRENGTH 1009
#define RIL_UNSOL_DATA_CALL_LIST_CHANGED 1010
#define RIL_UNSOL_SUPP_SVC_NOTIFICATION 1011
#define RIL_UNSOL_STK_SESSION_END 1012
#define RIL_UNSOL_STK_PROACTIVE_COMMAND 1013
#define RIL_UNSOL_STK_EVENT_NOTIFY 1014
#define RIL_UNSOL_STK_CALL_SETUP 1015
#define RIL_UNSOL_SIM_SMS_STORAGE_FULL 1016
#define RIL_UNSOL_SIM_REFRESH 1017
#define RIL_UNSOL_CALL_RING 1018
#define RIL_UNSOL_RESPONSE_SIM_STATUS_CHANGED 1019
#define RIL_UNSOL_RESPONSE_CDMA_NEW_SMS 1020
#define RIL_UNSOL_RESPONSE_NEW_BROADCAST_SMS 1021
#define RIL_UNSOL_CDMA_RUIM_SMS_STORAGE_FULL 1022
#define RIL_UNSOL_RESTRICTED_STATE_CHANGED 1023

/* Returns nothing: the result, failures included, is delivered through OnRequestComplete, once per
   token. The type behind data depends on request. The daemon owns that memory, so copy whatever is
   needed after the return. */
typedef void (*RIL_RequestFunc)(int request, void *data, size_t datalen, RIL_Token t);
typedef RIL_RadioState (*RIL_RadioStateRequest)(void);
typedef int (*RIL_Supports)(int requestCode);
/* Cancelling does not replace the answer: the token must still be completed, with RIL_E_CANCELLED
   or the ordinary result. */
typedef void (*RIL_Cancel)(RIL_Token t);
typedef void (*RIL_TimedCallback)(void *param);
typedef const char *(*RIL_GetVersion)(void);

/* The daemon reads this table by position, so the order of fields is part of the interface.
   RIL_Init returns a pointer to it, so the table must outlive that call and is best kept static. */
typedef struct {
    int version;
    RIL_RequestFunc onRequest;
    RIL_RadioStateRequest onStateRequest;
    RIL_Supports supports;
    RIL_Cancel onCancel;
    RIL_GetVersion getVersion;
} RIL_RadioFunctions;

struct RIL_Env {
    /* The caller keeps ownership of response and may release it once the call returns. responselen
       is in bytes, not elements. */
    void (*OnRequestComplete)(RIL_Token t, RIL_Errno e, void *response, size_t responselen);
    void (*OnUnsolicitedResponse)(int unsolResponse, const void *data, size_t datalen);
    /* relativeTime is a delay from now, not a time of day; null asks for the callback as soon as
       possible. */
    void (*RequestTimedCallback)(RIL_TimedCallback callback, void *param,
                                 const struct timeval *relativeTime);
};

/* The library's entry point, looked up by name by the daemon. */
const RIL_RadioFunctions *RIL_Init(const struct RIL_Env *env, int argc, char **argv);

/* Exported by the daemon; the library calls it by name for its request log line. */
const char *requestToString(int request);

#ifdef __cplusplus
}
#endif

#endif
