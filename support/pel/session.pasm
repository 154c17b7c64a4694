; Module session: the script an engine runs for a client. main() opens the
; database set_database received, starts the remote-call layer, listens
; (answering the start daemon when started by one) and serves requests
; until stop() or the loss of its first connection, then closes the
; database. The other functions are what clients call.
;
; The calls into modules dbi and rfc go through the C-call bridge; until
; those wrapper modules are registered, main, db_version, priv, hold and
; fail stop with the bridge's message; hello, echo, args and stop run, and
; call_back runs once remote calls do.
.module session
.source "session.pasm"
.global stopping : boolean = false
.global lost_first : boolean = false
.global first_peer : string = ""
.global opened : boolean = false

.func hello(name: string) : string
    PUSH FRM name
    CONCAT SEG "hello "
    FRET STK 0
.endfunc

; The value comes back as it arrived.
.func echo(value: generic) : generic
    FRET FRM value
.endfunc

; The two texts as one, to show they arrived whole and in order.
.func args(first: string, second: string) : string
    PUSH FRM second
    CONCAT SEG " "
    CONCAT FRM first
    FRET STK 0
.endfunc

; Served, the version of the database main opened. Run by the engine itself
; (vrx_eng -d DIR/db -l LIB session db_version) it opens the database first
; and prints the version; the engine closes it. A failure aborts, so the
; client's call fails and a run ends with status 1, never with "".
.func db_version() : string
    .local direct : boolean
    .local version : string
    FPUSH SEG proto(boolean)
    FPUSH SEG proto(string)
    NOT SEG opened
    PASSIGN FRM direct
    FCALL SEG need_database
    JUMP false failed
    CCALL.0 SEG dbi:Dbi_version -> string
    PASSIGN FRM version
    ; The store answers "" only after the error it pushed.
    PUSH FRM version
    EQUAL SEG ""
    JUMP true failed
    PUSH FRM direct
    JUMP false answer
    CCALL.0 SEG pelio:Pelio_stdout -> integer
    PUSH FRM version
    CONCAT.1 SEG "\n"
    PCCALL.2 SEG pelio:Pelio_fputs -> integer
answer:
    PUSH FRM version
    FRET STK 0
failed:
    PCCALL.0 SEG pellib:Pellib_trace_abort -> void
    PUSH SEG ""
    FRET STK 0
.endfunc

; Opens the database set_database named, once per engine: false after the
; store's message, or 2901 when the command line named none (no -d).
.func need_database() : boolean
    PUSH SEG opened
    JUMP true done
    INIT SEG repevent:set_database_path
    JUMP false unnamed
    PUSH SEG repevent:set_database_path
    EQUAL SEG ""
    JUMP true unnamed
    PUSH SEG repevent:set_database_path
    CCALL.1 SEG dbi:Dbi_init -> boolean
    JUMP false failed
    PUSH SEG repevent:set_database_path
    CCALL.1 SEG dbi:Dbi_open -> boolean
    JUMP false failed
    PUSH IMM boolean true
    PASSIGN SEG opened
done:
    PUSH IMM boolean true
    FRET STK 0
unnamed:
    PUSH IMM integer 2
    PUSH SEG "session.pasm"
    PUSH IMM integer 0
    PUSH IMM integer 0
    PUSH IMM integer 2901
    PUSH SEG ""
    PUSH SEG ""
    PUSH SEG ""
    PCCALL.8 SEG emi:Emi_push -> void
failed:
    PUSH IMM boolean false
    FRET STK 0
.endfunc

; The privilege the request runs with, as the remote-call layer granted it.
.func priv() : integer
    CCALL.0 SEG rfc:Prfc_get_active_privilege -> integer
    FRET STK 0
.endfunc

; Calls back the client that called: its session:hello.
.func call_back(name: string) : generic
    PUSH SEG "caller"
    PUSH FRM name
    RFCALL.1 SEG session:hello -> string
    FRET STK 0
.endfunc

; Writes control row 5 in a level of work it leaves open, then answers.
.func hold() : integer
    PUSH IMM integer 5
    CCALL.1 SEG dbi:Dbi_set_db_perm_cache_state -> integer
    FRET STK 0
.endfunc

; A start function that fails: the start daemon's failure message goes on
; the daemon's connection (descriptor 3, as the daemon starts engines) and
; the engine ends with status 1.
.func fail() : integer
    PUSH IMM integer 3
    PUSH SEG "the session was asked to fail"
    PCCALL.2 SEG rfc:Prfc_rfc_send_ESD_engine_failed_msg -> integer
    PUSH IMM integer 1
    FRET STK 0
.endfunc

.func stop() : integer
    PUSH IMM boolean true
    PASSIGN SEG stopping
    PUSH IMM integer 0
    FRET STK 0
.endfunc

; Connection events of the listening socket: the first peer's loss ends
; the session.
.func on_connection(peer: string, event: string)
    PUSH FRM event
    EQUAL SEG "connected"
    JUMP false not_connected
    PUSH SEG first_peer
    EQUAL SEG ""
    JUMP false done
    PUSH FRM peer
    PASSIGN SEG first_peer
    FRET
not_connected:
    PUSH FRM peer
    EQUAL SEG first_peer
    JUMP false done
    PUSH IMM boolean true
    PASSIGN SEG lost_first
done:
    FRET
.endfunc

.func main() : integer
    FCALL SEG need_database
    JUMP false failed
    PUSH IMM integer 0
    PUSH IMM integer 0
    PUSH IMM integer 64
    CCALL.3 SEG rfc:Prfc_rfc_init -> boolean
    JUMP false failed
    PUSH IMM integer 0
    PUSH SEG "session:on_connection"
    CCALL.2 SEG rfc:Prfc_listen -> boolean
    JUMP false failed
serve:
    PUSH SEG stopping
    JUMP true finished
    PUSH SEG lost_first
    JUMP true finished
    PUSH IMM integer -2
    PCCALL.1 SEG rfc:Prfc_event_loop -> integer
    JUMP always serve
finished:
    ; A close the server refused is a database error: status 1.
    CCALL.0 SEG dbi:Dbi_close -> boolean
    JUMP false failed
    PUSH IMM integer 0
    FRET STK 0
failed:
    PUSH IMM integer 1
    FRET STK 0
.endfunc
