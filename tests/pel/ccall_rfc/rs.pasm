; Scripts that drive the rfc module's rows, one function per row, and
; the callbacks they name: each callback notes its name and two texts
; through the test's probe row.
.module rs
.source "rs.pasm"
.func init(port: integer, nb: integer, size: integer) : integer
    PUSH FRM port
    PUSH FRM nb
    PUSH FRM size
    CCALL.3 SEG rfc:Prfc_rfc_init -> integer
    FRET STK 0
.endfunc
.func listen(spec: string) : integer
    PUSH IMM integer 0
    PUSH FRM spec
    CCALL.2 SEG rfc:Prfc_listen -> integer
    FRET STK 0
.endfunc
.func loop(t: integer) : integer
    PUSH FRM t
    CCALL.1 SEG rfc:Prfc_event_loop -> integer
    FRET STK 0
.endfunc
.func self_addr() : string
    CCALL.0 SEG rfc:Prfc_self_addr -> string
    FRET STK 0
.endfunc
.func caller_addr() : string
    CCALL.0 SEG rfc:Prfc_caller_addr -> string
    FRET STK 0
.endfunc
.func connect(addr: string, spec: string) : integer
    PUSH FRM addr
    PUSH FRM spec
    CCALL.2 SEG rfc:Prfc_rfc_connect -> integer
    FRET STK 0
.endfunc
.func connected(addr: string) : integer
    PUSH FRM addr
    CCALL.1 SEG rfc:Prfc_rfc_connected -> integer
    FRET STK 0
.endfunc
.func call1(addr: string, mod: string, fn: string, a: generic, b: generic) : integer
    PUSH FRM addr
    PUSH FRM mod
    PUSH FRM fn
    PUSH FRM a
    PUSH FRM b
    CCALL.5 SEG rfc:Prfc_call_by_name -> integer
    FRET STK 0
.endfunc
.func call2(addr: string, mod: string, fn: string, args: generic, wait: integer) : string
    PUSH FRM addr
    PUSH FRM mod
    PUSH FRM fn
    PUSH FRM args
    PUSH FRM wait
    CCALL.5 SEG rfc:Prfc_call_by_name2 -> string
    FRET STK 0
.endfunc
.func call2p(addr: string, mod: string, fn: string, args: generic, wait: integer, priv: integer) : string
    PUSH FRM addr
    PUSH FRM mod
    PUSH FRM fn
    PUSH FRM args
    PUSH FRM wait
    PUSH FRM priv
    CCALL.6 SEG rfc:Prfc_call_by_name2_with_priv -> string
    FRET STK 0
.endfunc
.func free_conn(addr: string) : integer
    PUSH FRM addr
    CCALL.1 SEG rfc:Prfc_rfc_free_conn -> integer
    FRET STK 0
.endfunc
.func free_all()
    PCCALL.0 SEG rfc:Prfc_rfc_free_all_conns -> void
    FRET
.endfunc
.func priv() : integer
    CCALL.0 SEG rfc:Prfc_get_active_privilege -> integer
    FRET STK 0
.endfunc
.func set_role(role: string)
    PUSH FRM role
    PCCALL.1 SEG rfc:Prfc_set_perm_role -> void
    FRET
.endfunc
.func set_ts(mod: string, fn: string, secs: integer)
    PUSH FRM mod
    PUSH FRM fn
    PUSH FRM secs
    PCCALL.3 SEG rfc:Prfc_set_timestamp -> void
    FRET
.endfunc
.func unset_ts()
    PCCALL.0 SEG rfc:Prfc_unset_timestamp -> void
    FRET
.endfunc
.func dump(on: integer) : integer
    PUSH FRM on
    CCALL.1 SEG rfc:Prfc_set_Rfc_dump -> integer
    FRET STK 0
.endfunc
.func unalias(host: string) : string
    PUSH FRM host
    CCALL.1 SEG rfc:Prfc_host_unalias -> string
    FRET STK 0
.endfunc
.func failed_msg(sock: integer, text: string) : integer
    PUSH FRM sock
    PUSH FRM text
    CCALL.2 SEG rfc:Prfc_rfc_send_ESD_engine_failed_msg -> integer
    FRET STK 0
.endfunc
.func esd(item: string, daemon: string, user: string, pw: string, db: string, log: string, spec: string) : integer
    PUSH FRM item
    PUSH FRM daemon
    PUSH FRM user
    PUSH FRM pw
    PUSH FRM db
    PUSH FRM log
    PUSH FRM spec
    CCALL.7 SEG rfc:Prfc_rfc_connect_esd_engine -> integer
    FRET STK 0
.endfunc
.func write_pw(host: string, pw: string) : integer
    PUSH FRM host
    PUSH FRM pw
    CCALL.2 SEG rfc:Prfc_vrxrc_write_password -> integer
    FRET STK 0
.endfunc
.func get_timeout() : integer
    CCALL.0 SEG rfc:Prfc_get_timeout -> integer
    FRET STK 0
.endfunc
