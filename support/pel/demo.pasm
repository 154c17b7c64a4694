; Module demo: what the demonstration calls in a served engine besides the
; session. create_project makes a project in the root model through the
; component-version built-ins; show reads one back by its full name. A
; refusal answers "" (the messages stay in the engine), so the client can
; say what did not happen.
.module demo
.source "demo.pasm"

; SUBSYSTEM/asm/NAME/VERSION in the root model QV/model/QV/1: its full name.
; The new version's owner is the account the engine runs as (the start
; daemon's), never a name the caller sends.
.func create_project(subsystem: string, name: string, version: string) : string
    .local model : compver
    .local made : compver
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    CCALL.0 SEG clib:Clib_getlogin -> string
    PCCALL.1 SEG rfc:Prfc_set_perm_user -> void
    PUSH SEG "QV"
    PUSH SEG "model"
    PUSH SEG "QV"
    PUSH SEG "1"
    CV identify FRM model
    JUMP false refused
    PUSH FRM subsystem
    PUSH SEG "asm"
    PUSH FRM name
    PUSH FRM version
    PUSH FRM model
    CV create FRM made
    JUMP false refused
    CV fullname FRM made
    FRET STK 0
refused:
    PUSH SEG ""
    FRET STK 0
.endfunc

; "<full name>, status <status>" of the version of that full name.
.func show(fullname: string) : string
    .local c : compver
    .local status : string
    FPUSH SEG proto(compver)
    FPUSH SEG proto(string)
    PUSH FRM fullname
    CV identify_fullname FRM c
    JUMP false missing
    PUSH SEG "status"
    CV attr_string FRM c
    PASSIGN FRM status
    CV fullname FRM c
    CONCAT.1 SEG ", status "
    CONCAT.1 FRM status
    FRET STK 0
missing:
    PUSH SEG ""
    FRET STK 0
.endfunc
