; The callbacks the rfc tests name, and callees of the calls by name.
.module cb
.source "cb.pasm"
.func ev(a: string, b: string)
    PUSH SEG "ev"
    PUSH FRM a
    PUSH FRM b
    PCCALL.3 SEG test:Test_note -> integer
    FRET
.endfunc
.func conn(a: string, b: string)
    PUSH SEG "conn"
    PUSH FRM a
    PUSH FRM b
    PCCALL.3 SEG test:Test_note -> integer
    FRET
.endfunc
.func conn2(a: string, b: string)
    PUSH SEG "conn2"
    PUSH FRM a
    PUSH FRM b
    PCCALL.3 SEG test:Test_note -> integer
    FRET
.endfunc
.func idle(a: string, b: string)
    PUSH SEG "idle"
    PUSH FRM a
    PUSH FRM b
    PCCALL.3 SEG test:Test_note -> integer
    FRET
.endfunc
; Notes the idle call, then fails: ends the loop that serves forever.
.func idle_stop(a: string, b: string)
    PUSH SEG "idle"
    PUSH FRM a
    PUSH FRM b
    PCCALL.3 SEG test:Test_note -> integer
    CCALL.0 SEG test:Test_fail -> integer
    FRET
.endfunc
; Fails: the probe row refuses.
.func bad(a: string, b: string)
    CCALL.0 SEG test:Test_fail -> integer
    FRET
.endfunc
; Served for a peer: notes and answers who called.
.func who() : string
    PUSH SEG "who"
    CCALL.0 SEG rfc:Prfc_caller_addr -> string
    PUSH SEG ""
    PCCALL.3 SEG test:Test_note -> integer
    CCALL.0 SEG rfc:Prfc_caller_addr -> string
    FRET STK 0
.endfunc
; Callees of the privilege tests.
.func seepriv() : integer
    CCALL.0 SEG rfc:Prfc_get_active_privilege -> integer
    FRET STK 0
.endfunc
.func seepriv1(x: string) : integer
    CCALL.0 SEG rfc:Prfc_get_active_privilege -> integer
    FRET STK 0
.endfunc
.func setrole() : integer
    PUSH SEG "admin"
    PCCALL.1 SEG rfc:Prfc_set_perm_role -> void
    CCALL.0 SEG rfc:Prfc_get_active_privilege -> integer
    FRET STK 0
.endfunc
.func failing() : integer
    CCALL.0 SEG test:Test_fail -> integer
    FRET STK 0
.endfunc
.func aborting() : integer
    PCCALL.0 SEG pellib:Pellib_trace_abort -> void
    PUSH IMM integer 1
    FRET STK 0
.endfunc
; A nested call with another word: the word it sees after the inner call.
.func nested() : integer
    .local a : array(string)
    .local g : generic
    FPUSH SEG proto(array(string))
    FPUSH SEG proto(generic)
    PUSH SEG "x"
    PARRAY push FRM a
    PUSH FRM a
    PASSIGN FRM g
    PUSH SEG "self"
    PUSH SEG "cb"
    PUSH SEG "seepriv1"
    PUSH FRM g
    PUSH IMM integer 0
    PUSH IMM integer 16384
    PCCALL.6 SEG rfc:Prfc_call_by_name2_with_priv -> string
    CCALL.0 SEG rfc:Prfc_get_active_privilege -> integer
    FRET STK 0
.endfunc
