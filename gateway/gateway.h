/* gateway.h -- what the stations of the gateway daemon share.
 *
 * The daemon is one thread around the xPL library's event loop. Bytes from
 * the thermostat link are framed into lines (link), decoded into the zone
 * table (decoder, zones), reported on xPL (reports); xPL commands and
 * queries (hvacbasic, hvacrequest, osd) queue thermostat lines on the paced
 * write queue (writeq); the sequencers set the thermostats up and poll them;
 * history writes round-robin files. This header declares the process-wide
 * state and the calls that cross from one station to another.
 */
#ifndef GATEWAY_H
#define GATEWAY_H

#include <time.h>

#include "xPL.h"

/* ---- Zone table ----------------------------------------------------------- */

typedef enum { IN_STARTUP = 0, IN_UNINIT = 1, IN_RESET = 2, IN_INIT = 3 } init_t;
typedef enum { TYPE_UNK = 0, TYPE_TEMP = 1, TYPE_HUMID = 2 } type_t;
typedef enum { SCALE_UNK = 0, SCALE_C = 1, SCALE_F = 2 } scale_t;
typedef enum {
  MODE_UNK = 0,
  MODE_HEAT = 1,
  MODE_COOL = 2,
  MODE_EMHT = 3,
  MODE_HUMID = 4,
  MODE_DEHUMID = 5,
  MODE_AUTO = 6,
  MODE_OFF = 7
} hvacmode_t;
typedef enum { FAN_UNK = 0, FAN_ON = 1, FAN_AUTO = 2 } fan_t;
typedef enum { LOCK_UNK = 0, LOCK_NONE = 1, LOCK_TIME = 2, LOCK_FULL = 3 } lock_t;
typedef enum { NETLOCK_UNK = 0, NETLOCK_NONE = 1, NETLOCK_FULL = 2 } netlock_t;
typedef enum {
  TEMPLOCK_UNK = 0,
  TEMPLOCK_NONE = 1,
  TEMPLOCK_TIME = 2,
  TEMPLOCK_LIMIT = 3,
  TEMPLOCK_FULL = 4
} templock_t;
typedef enum { SP_UNK = 0, SP_HEAT = 1, SP_COOL = 2, SP_HUMID = 3, SP_DEHUM = 4 } sp_t;
typedef enum { RS_UNK = 0, RS_CT = 1, RS_RT = 2, RS_CH = 3, RS_RH = 4, RS_XX = 5 } rs_t;
typedef enum { FS_OFF = 0, FS_ON = 1 } fs_t;
typedef enum { MS_IDLE = 0, MS_COOL = 1, MS_HEAT = 2, MS_HUMID = 3, MS_DEHUM = 4 } ms_t;

#define ZONE_COUNT 64
#define SENSOR_POSITIONS 8
#define ZONE_ID_SIZE 50

/* One thermostat as the gateway knows it; zone n lives in slot n - 1. */
typedef struct {
  char present; /* answered at least once */
  char online;  /* answering now */
  init_t inited;
  long lastheard; /* seconds since the epoch */
  type_t type;
  scale_t scale;
  int temp; /* readings of 19 and less are kept plus 100 */
  int humid;
  int nsensors;
  rs_t mod_types[SENSOR_POSITIONS];
  int mod_values[SENSOR_POSITIONS];
  int coolsp;
  int heatsp;
  int offset;
  int humsp;
  int dehumsp;
  hvacmode_t mode;
  unsigned int mode_runtimes[5]; /* seconds, by ms_t */
  fan_t fan;
  unsigned int fan_runtimes[2]; /* seconds, by fs_t */
  fs_t fanstate;
  long fantime;
  ms_t modestate;
  long modetime;
  lock_t fanlock;
  lock_t modelock;
  netlock_t netlock;
  templock_t updnlock;
  int locktime;
  int locklimit;
  int backlight;
  char id[ZONE_ID_SIZE];
  char* rrdfile;
  int rrdpresent;
} devtype;

extern devtype devices[ZONE_COUNT];
extern const char* const mode_strings[8];
extern const char* const fan_strings[3];
extern const char* const sp_strings[5];
/* The 29 set-up lines, each ending in its carriage return, then NULL. */
extern const char* const setup_strings[30];

/* "idle", "cool", "heat", "humid", "dehum", or "unknown". */
const char* modestateName(int theState);
/* A zone takes commands and is recorded only while this holds. */
Bool zoneUsable(int slot);

/* ---- Program entry and settings ------------------------------------------- */

extern int debug;
extern char* conntype;
extern char* device;
extern char* netaddress;
extern char* netport;
extern int dorrd;
extern char* rrddir;
extern int aafd;
extern char deviceready;
extern char addressready;
extern char ready;
extern xPL_ServicePtr aaService;
/* 1 when started with "-f": foreground, only the operator's traces. */
extern int foreground;

/* Where the link stands, for the health figures. Connecting covers a try
 * in progress and the wait for the next one. */
typedef enum { LINK_CLOSED = 0, LINK_CONNECTING = 1, LINK_LOADING = 2, LINK_READY = 3 } linkstate_t;
linkstate_t linkState(void);
/* Gateway-clock second of the last change of state. */
long linkStateSince(void);
const char* linkStateName(linkstate_t theState);
/* The reader lost the link (errno of the read, 0 at end of stream): opened
 * again at once, or after the retry wait when it ended soon after opening. */
void linkLost(int error);
/* The load sequence ended on the open link. */
void linkLoaded(void);
/* Closes the link and stops any try or wait for one; the settings stay
 * (tests). */
void linkStop(void);
/* A trace an operator needs (start, link lost and back, fatal errors):
 * written to standard error with "-d" or "-f", with a line end. */
void gwnotice(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The whole daemon: start-up, then the event loop; the exit status. */
int gatewayMain(int argc, char** argv);
/* Says how the daemon is started, on standard error, and ends it with
 * status 1 (a bad command line). */
void gatewayUsage(void) __attribute__((noreturn));
void parseconfig(xPL_ServicePtr service);
void conntype_open(void);
/* Makes a C++ allocation that fails end the process as the library's own
 * do: its "Out of memory" error line and status 1 (gatewayMain does this
 * first). */
void installOutOfMemoryHandler(void);
/* Logs the formatted text as a log.basic "err" and exits with status 1. */
[[noreturn]] void terminate(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Test seam: called once just before the event loop starts. */
typedef void (*GatewayLoopHook)(void);
void setGatewayLoopHook(GatewayLoopHook theHook);

/* ---- Gateway clock --------------------------------------------------------- */

/* Wall-clock seconds as the gateway sees them (the write queue's due times,
 * the zones' last replies, run times, the offline check, history stamps). */
long gw_now(void);
/* The same clock in milliseconds. */
long long gw_now_ms(void);
/* Test seam: moves the gateway's clock forward. */
void gw_advance_clock(int theSeconds);

/* ---- Thermostat link ------------------------------------------------------- */

int aa_open(const char* file);
/* The TCP port a "net-port" text names (its leading digits, low 16 bits);
 * 0 when it names none. */
int aa_tcp_port(const char* nport);
/* How a TCP attempt ended: the connected socket (in blocking mode) and
 * NULL, or -1 and a text saying what failed (address, port, reason). */
typedef void (*aa_tcp_handler)(int fd, const char* failure);
/* Starts connecting to the serial server in the event loop: name lookup,
 * connect, a time-out. `done` is called once, possibly before this returns.
 * An attempt already running is abandoned. */
void aa_tcp_start(const char* addr, const char* nport, aa_tcp_handler done);
/* Abandons the running attempt; its handler is not called. */
void aa_tcp_cancel(void);
Bool aa_tcp_pending(void);
/* Test seam: drives the running attempt without the event loop, for at
 * most waitMs milliseconds or until it ends. */
void aa_tcp_wait(int waitMs);
void aaread(int fd, int rev, int uv);
int process(char* buffer, int cnt);
/* Forgets the bytes of an unfinished line (tests). */
void aaresetbuffer(void);

/* ---- Write queue ----------------------------------------------------------- */

void aawrite(const char* data, int len);
void aadowrite(int t, xPL_ObjectPtr obj);
void aaflushwriteq(void);
int zone_cnt(void);
/* The link's reader heard bytes: the write queue waits for a quiet second
 * of the link before its next line. */
void aaheard(void);
/* Every queued line written and the link quiet for a second since: the
   answer to the last line a sequence queued has come. The timers run every
   second while the link is busy, so a sequence ends only once this holds. */
Bool aasettled(void);
/* Whether a command from xPL still fits in the write queue. The daemon's
 * own lines always fit; commands stop at a size far above any house's
 * needs, so the network cannot fill the queue without end. */
Bool aaroomforcommand(void);
#define WRITEQ_COMMAND_ROOM 512
/* Queue inspection, for tests. */
int writeqLength(void);
int writeqCapacity(void);
const char* writeqLine(int index);
long writeqDue(int index);

/* ---- Decoder --------------------------------------------------------------- */

void parse(char* buffer);
rs_t remotesensor(const char* p);
const char* remotesensorType(rs_t rst);

/* ---- Sequencers ------------------------------------------------------------ */

void loadstateHandler(int t, xPL_ObjectPtr obj);
void loadtempsHandler(int t, xPL_ObjectPtr obj);
void loadremotesHandler(int t, xPL_ObjectPtr obj);
void reinitstateHandler(int t, xPL_ObjectPtr obj);
void reinittempsHandler(int t, xPL_ObjectPtr obj);
void offlineHandler(int t, xPL_ObjectPtr obj);
void datetimeHandler(int t, xPL_ObjectPtr obj);
/* Starts a zone's re-initialisation, or lines it up behind the running one. */
void startReinit(int slot);
/* Stops every load and re-initialisation sequence and forgets its place. */
void stopSequencers(void);

/* ---- xPL side -------------------------------------------------------------- */

/* Service registration (steps of the start-up). */
void createGatewayService(void);
void registerGatewayListeners(void);
void configChangedHandler(xPL_ServicePtr service, xPL_ObjectPtr user);
/* With "-d": says on standard error when no hub has relayed the service's
 * heartbeat within a few seconds, and again when one does later. Call it
 * once the service is enabled. */
void watchForHub(void);

/* Shutdown: the signal only records the request; this carries it out. */
void installShutdownHandler(void);
Bool shutdownRequested(void);
[[noreturn]] void shutdownGateway(void);

/* Reports. */
void logbasic(const char* type, const char* text, ...) __attribute__((format(printf, 2, 3)));
void aaReady(void);
void reportZone(int unit, char zonechanged, char backlight, int external, sp_t spchanged);

/* Command, query and display handlers. */
void hvacbasicHandler(xPL_ServicePtr service, xPL_MessagePtr message, xPL_ObjectPtr object);
void hvacrequestHandler(xPL_ServicePtr service, xPL_MessagePtr message, xPL_ObjectPtr object);
void osdbasicHandler(xPL_ServicePtr service, xPL_MessagePtr message, xPL_ObjectPtr object);
void displayAddMsg(int zone, const char* msg, long delay);
void displayMsg(int first);
void displayHandler(int t, xPL_ObjectPtr obj);
void osdTrigger(int zone, const char* msg, int delay);
/* Texts waiting or shown, for tests. */
int displayQueueLength(void);
/* Texts the display queue takes from xPL, the one on screen included. */
#define DISPLAYQ_ROOM 256

/* ---- Health figures and confirmed commands (the project's own) --------------- */

/* What the gateway has done since it started, for the "health" query and
 * the periodic summary of "-d". */
typedef struct {
  long started;
  unsigned long linesQueued, linesWritten, writeFailures;
  unsigned long repliesDecoded, repliesNotUnderstood;
  unsigned long linkOpenings, readFailures, reopenings;
  unsigned long openAttempts;
  unsigned long reinits, zonesOffline;
  unsigned long commandsHandled, commandsRejected;
  unsigned long queriesHandled, queriesRejected;
  unsigned long confirmsFailed;
  unsigned long commandsRefused, textsRefused; /* queue full */
} gatewayhealth_t;

typedef struct {
  unsigned long replies;
  unsigned long reinits;
} zonehealth_t;

extern gatewayhealth_t health;
extern zonehealth_t zonehealth[ZONE_COUNT];

/* The "health" answer (with or without "zone"); FALSE when the zone is bad. */
Bool healthAnswer(xPL_MessagePtr request, xPL_MessagePtr answer);
/* The summary line of "-d", every 10 minutes. */
void healthHandler(int t, xPL_ObjectPtr obj);

/* What a confirmed command waits to see in the zone record. */
typedef enum {
  WATCH_MODE = 0,
  WATCH_FAN = 1,
  WATCH_HEAT = 2,
  WATCH_COOL = 3,
  WATCH_HUMID = 4,
  WATCH_DEHUM = 5
} watch_t;
#define WATCH_KINDS 6
/* The value of the zone record that a watch of that kind waits to see. */
int watchedValue(const devtype* zone, int kind);

/* Writes the bus line of an hvac.basic command of that kind for thermostat
 * `zone` (1 to 64) into line: a mode or fan mode by its index in
 * mode_strings or fan_strings, a set point by its value. Returns the length
 * as snprintf does. MQTT commands use it too, so both queue the same line. */
int commandLine(char* line, int size, int zone, watch_t kind, int value);
/* Queues the line of a command; with "confirm=yes" the command is watched
 * until the zone shows the value (and answered with hvac.confirm). Any
 * command for the same zone and item ends the watch before it. */
void queueCommand(xPL_MessagePtr command, int slot, watch_t kind, int expected, const char* line,
                  int len);
/* Answers a refused hvac.basic command with an hvac.confirm "result"
 * rejected (its items, as for the other results) when the command asked
 * with "confirm=yes"; does nothing otherwise. Call it once per refused
 * command: hvacbasicHandler does so for every command it drops. */
void confirmRejected(xPL_MessagePtr command);
/* The write queue wrote or dropped a line queued with a tag. */
void confirmLineWritten(int tag);
void confirmLineDropped(int tag);
/* A reply of the zone was decoded. */
void confirmCheckZone(int slot);
void confirmHandler(int t, xPL_ObjectPtr obj);
/* Queues a line that the confirmations want to hear about. */
void aawriteTagged(const char* data, int len, int tag);

/* ---- MQTT (the project's own; off unless "-mqtt FILE" is given) ----------- */

/* Takes "-mqtt FILE" off the command line and reads and checks the file;
 * a bad option or file ends the process with status 1 and a message. */
void mqttTakeOption(int* argc, char** argv);
/* Connects to the broker (from the event loop, never waiting); no-op when off. */
void mqttStart(void);
/* A reply of the zone was decoded (external: the remote sensor position it
 * read, or -1): its state topics follow. */
void mqttZoneChanged(int slot, int external);
/* The write queue wrote or dropped a line an MQTT command tagged (tag < 0). */
void mqttLineWritten(int tag);
void mqttLineDropped(int tag);
/* Publishes "offline" and disconnects (shutdown). */
void mqttStop(void);

/* ---- History ---------------------------------------------------------------- */

void rrdHandler(int t, xPL_ObjectPtr obj);

#endif /* GATEWAY_H */
