; Module calls: what the script-call test runs in a real engine beside the
; shipped session library. setup() builds, in the root model, project
; X/asm/P/1, whose one site holds R; R's sites, all bound in P: s1 of type
; X/bstype/async/1, whose pre_rebind method answers a pseudo job of its
; own, holding A; s2 holding D; s3 holding A2, whose sites d1 and d2 hold
; C1 and C2. The versions but P are X/mcomp/<name>/1. The other
; functions make the C side call each script function once, and the got_
; functions answer what the stubs recorded, as arrays of generics.
.module calls
.source "calls.pasm"
.global model : compver
.global p : compver
.global b : compver
.global e : compver
.global b2 : compver
.global s1 : bindsite
.global s2 : bindsite
.global s3 : bindsite
.global why : string = ""
.global calls_on_idle : integer = 0
.global on_idle_timeout : string = ""
.global on_idle_idle : string = ""

; X/mcomp/<name>/1 in the root model.
.func mk(name: string) : compver
    .local c : compver
    FPUSH SEG proto(compver)
    PUSH SEG "X"
    PUSH SEG "mcomp"
    PUSH FRM name
    PUSH SEG "1"
    PUSH SEG model
    CV create FRM c
    POP
    FRET FRM c
.endfunc

; A version of the root model: QV/<cvtype>/<name>/1.
.func root_cv(cvtype: string, name: string) : compver
    .local c : compver
    FPUSH SEG proto(compver)
    PUSH SEG "QV"
    PUSH FRM cvtype
    PUSH FRM name
    PUSH SEG "1"
    CV identify FRM c
    POP
    FRET FRM c
.endfunc

; A site tagged tag on owner, of that type, with child bound there in P.
.func site(owner: compver, type: compver, tag: string, child: compver) : bindsite
    .local s : bindsite
    .local o : compver
    .local t : compver
    .local c : compver
    FPUSH SEG proto(bindsite)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    PUSH FRM owner
    PASSIGN FRM o
    PUSH FRM type
    PASSIGN FRM t
    PUSH FRM child
    PASSIGN FRM c
    PUSH FRM tag
    PUSH FRM o
    PUSH FRM t
    PUSH SEG "X/mcomp/*/"
    FPUSH SEG proto(bindsite)
    BSITE create FRM s
    JUMP false not_made
    PUSH SEG p
    PUSH FRM c
    BSITE bind FRM s
    JUMP false not_bound
    FRET FRM s
not_made:
    PUSH SEG why
    EQUAL SEG ""
    JUMP false kept
    PUSH IMM integer 0
    CCALL.1 SEG emi:Emi_gettop -> string
    CONCAT SEG ": "
    CONCAT FRM tag
    CONCAT SEG "site "
    PUSH IMM integer 0
    PCCALL.1 SEG emi:Emi_flush -> integer
    CONCAT.1 SEG " owner "
    PASSIGN SEG why
    CV fullname FRM o
    CONCAT SEG why
    CONCAT.1 SEG " type "
    PASSIGN SEG why
    CV fullname FRM t
    CONCAT SEG why
    PASSIGN SEG why
    FRET FRM s
not_bound:
    PUSH SEG why
    EQUAL SEG ""
    JUMP false kept
    PUSH IMM integer 0
    CCALL.1 SEG emi:Emi_gettop -> string
    CONCAT SEG ": "
    CONCAT FRM tag
    CONCAT SEG "bind "
    PASSIGN SEG why
kept:
    FRET FRM s
.endfunc

; "" when everything was made, else the first step that failed.
.func setup() : string
    .local a : compver
    .local d : compver
    .local a2 : compver
    .local t : compver
    .local by_name : compver
    .local r : compver
    .local root : array(bindsite)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(compver)
    FPUSH SEG proto(array(bindsite))
    CCALL.0 SEG clib:Clib_getlogin -> string
    PCCALL.1 SEG rfc:Prfc_set_perm_user -> void
    PUSH SEG "model"
    PUSH SEG "QV"
    FCALL.2 SEG root_cv
    PASSIGN SEG model
    PUSH SEG "X"
    PUSH SEG "asm"
    PUSH SEG "P"
    PUSH SEG "1"
    PUSH SEG model
    CV create SEG p
    JUMP false failed
    CV exists SEG p
    JUMP false failed
    PUSH SEG "A"
    FCALL.1 SEG mk
    PASSIGN FRM a
    PUSH SEG "B"
    FCALL.1 SEG mk
    PASSIGN SEG b
    PUSH SEG "D"
    FCALL.1 SEG mk
    PASSIGN FRM d
    PUSH SEG "E"
    FCALL.1 SEG mk
    PASSIGN SEG e
    PUSH SEG "A2"
    FCALL.1 SEG mk
    PASSIGN FRM a2
    PUSH SEG "B2"
    FCALL.1 SEG mk
    PASSIGN SEG b2
    ; The site type with the method.
    PUSH SEG "X"
    PUSH SEG "bstype"
    PUSH SEG "async"
    PUSH SEG "1"
    PUSH SEG model
    CV create FRM t
    JUMP false type_failed
    PUSH SEG "pre_rebind"
    PUSH SEG "attype"
    PUSH SEG "pel_method"
    FCALL.2 SEG root_cv
    PUSH SEG ".func pre_rebind(bs: bindsite, project: compver, child: compver) : integer\n    FCALL.0 SEG scheduler:create_pseudo_job\n    FRET STK 0\n.endfunc\n"
    CV attr_create_setval FRM t
    JUMP false method_failed
    PUSH SEG "bstype"
    PUSH SEG "by_name"
    FCALL.2 SEG root_cv
    PASSIGN FRM by_name
    PUSH SEG "R"
    FCALL.1 SEG mk
    PASSIGN FRM r
    PUSH SEG p
    PUSH FRM by_name
    PUSH SEG "r"
    PUSH FRM r
    FCALL.4 SEG site
    POP
    PUSH FRM r
    PUSH FRM t
    PUSH SEG "s1"
    PUSH FRM a
    FCALL.4 SEG site
    PASSIGN SEG s1
    PUSH FRM r
    PUSH FRM by_name
    PUSH SEG "s2"
    PUSH FRM d
    FCALL.4 SEG site
    PASSIGN SEG s2
    PUSH FRM r
    PUSH FRM by_name
    PUSH SEG "s3"
    PUSH FRM a2
    FCALL.4 SEG site
    PASSIGN SEG s3
    PUSH FRM a2
    PUSH FRM by_name
    PUSH SEG "d1"
    PUSH SEG "C1"
    FCALL.1 SEG mk
    FCALL.4 SEG site
    POP
    PUSH FRM a2
    PUSH FRM by_name
    PUSH SEG "d2"
    PUSH SEG "C2"
    FCALL.1 SEG mk
    FCALL.4 SEG site
    POP
    FRET SEG why
type_failed:
    PUSH SEG "type"
    FRET STK 0
root_failed:
    PUSH SEG "root"
    FRET STK 0
method_failed:
    PUSH SEG "method"
    FRET STK 0
failed:
    PUSH SEG "project"
    FRET STK 0
.endfunc

; The full name bound at a site of P ("" for none).
.func bound(site: string) : string
    .local s : bindsite
    .local c : compver
    FPUSH SEG proto(bindsite)
    FPUSH SEG proto(compver)
    PUSH SEG s1
    PASSIGN FRM s
    PUSH FRM site
    EQUAL SEG "s2"
    JUMP false not_s2
    PUSH SEG s2
    PASSIGN FRM s
not_s2:
    PUSH FRM site
    EQUAL SEG "s3"
    JUMP false not_s3
    PUSH SEG s3
    PASSIGN FRM s
not_s3:
    PUSH SEG p
    BSITE binding FRM s
    PASSIGN FRM c
    CV fullname FRM c
    FRET STK 0
.endfunc

; s1 to B, asynchronously: the job.
.func rebind_async() : integer
    PUSH SEG p
    PUSH SEG b
    BSITE rebind_async SEG s1
    FRET STK 0
.endfunc

; A pseudo job ends with true.
.func finish(job: integer) : integer
    PUSH FRM job
    PUSH IMM boolean true
    PFCALL.2 SEG scheduler:set_result
    PUSH IMM integer 0
    FRET STK 0
.endfunc

; s2 to E, waiting for the job.
.func rebind_sync() : boolean
    PUSH SEG p
    PUSH SEG e
    BSITE rebind SEG s2
    FRET STK 0
.endfunc

; s3 to B2, which has no sites: A2's two bindings go as two jobs of one
; wait first. The rebind's job.
.func rebind_two() : integer
    PUSH SEG p
    PUSH SEG b2
    BSITE rebind_async SEG s3
    FRET STK 0
.endfunc

.func project() : compver
    FRET SEG p
.endfunc

; A string attribute "note" made on P in a level of its own.
.func note() : boolean
    PUSH SEG "note"
    PUSH SEG "attype"
    PUSH SEG "string"
    FCALL.2 SEG root_cv
    PUSH SEG "n"
    CV attr_create_setval SEG p
    FRET STK 0
.endfunc

; The default edit of P's built-in cvtype, not for writing.
.func edit() : boolean
    PUSH SEG "cvtype"
    PUSH IMM boolean false
    CV attr_edit SEG p
    FRET STK 0
.endfunc

; A level of work cancelled at once.
.func cancel() : integer
    CCALL.0 SEG dbi:Dbi_start_tx -> integer
    CCALL.1 SEG dbi:Dbi_cancel_tx -> integer
    FRET STK 0
.endfunc

; The role's word as the role setter made it.
.func role(name: string) : integer
    PUSH FRM name
    PCCALL.1 SEG rfc:Prfc_set_perm_role -> void
    CCALL.0 SEG rfc:Prfc_get_active_privilege -> integer
    FRET STK 0
.endfunc

; The idle callback: keeps its texts, then fails, which ends the wait
; that called it.
.func on_idle(timeout: string, idle: string)
    .local stop : integer
    FPUSH SEG proto(integer)
    PINC.1 SEG calls_on_idle
    PUSH FRM timeout
    PASSIGN SEG on_idle_timeout
    PUSH FRM idle
    PASSIGN SEG on_idle_idle
    PUSH SEG "stop waiting"
    PASSIGN FRM stop
    FRET
.endfunc

; A pure event loop with a time-out of one second: the idle callback runs
; once the engine has been idle for longer. The loop's answer.
.func idle() : integer
    PUSH SEG "calls"
    PUSH SEG "on_idle"
    PUSH IMM integer 1
    PCCALL.3 SEG rfc:Prfc_set_timestamp -> void
    PUSH IMM integer 0
    CCALL.1 SEG rfc:Prfc_event_loop -> integer
    PCCALL.0 SEG rfc:Prfc_unset_timestamp -> void
    FRET STK 0
.endfunc

.func got_idle() : array(generic)
    .local a : array(generic)
    FPUSH SEG proto(array(generic))
    PUSH SEG calls_on_idle
    PARRAY push FRM a
    PUSH SEG on_idle_timeout
    PARRAY push FRM a
    PUSH SEG on_idle_idle
    PARRAY push FRM a
    FRET FRM a
.endfunc

; ---- what the stubs recorded ----

.func got_set_database() : array(generic)
    .local a : array(generic)
    FPUSH SEG proto(array(generic))
    PUSH SEG repevent:calls_set_database
    PARRAY push FRM a
    PUSH SEG repevent:set_database_path
    PARRAY push FRM a
    FRET FRM a
.endfunc

.func got_events() : array(generic)
    .local a : array(generic)
    FPUSH SEG proto(array(generic))
    PUSH SEG repevent:calls_Queue_event
    PARRAY push FRM a
    IPUSH SEG repevent:Queue_event_code
    PARRAY push FRM a
    IPUSH SEG repevent:Queue_event_obj
    PARRAY push FRM a
    IPUSH SEG repevent:Queue_event_arg
    PARRAY push FRM a
    IPUSH SEG repevent:Queue_event_flag
    PARRAY push FRM a
    PUSH SEG repevent:calls_Dequeue_events
    PARRAY push FRM a
    PUSH SEG repevent:calls_Delete_events
    PARRAY push FRM a
    PUSH SEG repevent:calls_Report_event
    PARRAY push FRM a
    FRET FRM a
.endfunc

.func got_start_edit() : array(generic)
    .local a : array(generic)
    FPUSH SEG proto(array(generic))
    PUSH SEG eisattr:calls_Eattr_start_edit
    PARRAY push FRM a
    IPUSH SEG eisattr:Eattr_start_edit_obj
    PARRAY push FRM a
    IPUSH SEG eisattr:Eattr_start_edit_name
    PARRAY push FRM a
    IPUSH SEG eisattr:Eattr_start_edit_edit
    PARRAY push FRM a
    IPUSH SEG eisattr:Eattr_start_edit_writing
    PARRAY push FRM a
    IPUSH SEG eisattr:Eattr_start_edit_value
    PARRAY push FRM a
    FRET FRM a
.endfunc

.func got_scheduler() : array(generic)
    .local a : array(generic)
    FPUSH SEG proto(array(generic))
    PUSH SEG scheduler:calls_create_pseudo_job
    PARRAY push FRM a
    PUSH SEG scheduler:last_job
    PARRAY push FRM a
    PUSH SEG scheduler:calls_set_monitor
    PARRAY push FRM a
    IPUSH SEG scheduler:set_monitor_jobs
    PARRAY push FRM a
    IPUSH SEG scheduler:set_monitor_kind
    PARRAY push FRM a
    IPUSH SEG scheduler:set_monitor_monitor
    PARRAY push FRM a
    PUSH SEG scheduler:calls_set_result
    PARRAY push FRM a
    IPUSH SEG scheduler:set_result_job
    PARRAY push FRM a
    IPUSH SEG scheduler:set_result_value
    PARRAY push FRM a
    PUSH SEG scheduler:calls_wait_all
    PARRAY push FRM a
    IPUSH SEG scheduler:wait_all_jobs
    PARRAY push FRM a
    PUSH SEG scheduler:handed
    PARRAY push FRM a
    FRET FRM a
.endfunc

.func got_progress() : array(generic)
    .local a : array(generic)
    FPUSH SEG proto(array(generic))
    PUSH SEG engine_startup:calls_Eng_init_process_update
    PARRAY push FRM a
    IPUSH SEG engine_startup:Eng_init_process_update_text
    PARRAY push FRM a
    IPUSH SEG engine_startup:Eng_init_process_update_percent
    PARRAY push FRM a
    FRET FRM a
.endfunc

.func got_others() : array(generic)
    .local a : array(generic)
    FPUSH SEG proto(array(generic))
    PUSH SEG eisacs:calls_Eacs_incl_path_args
    PARRAY push FRM a
    PUSH SEG security_manager:calls_get_privileges_by_role
    PARRAY push FRM a
    IPUSH SEG security_manager:get_privileges_by_role_role
    PARRAY push FRM a
    PUSH SEG eiserr:calls_Eiserr_handler_fatal
    PARRAY push FRM a
    PUSH SEG session:first_peer
    PARRAY push FRM a
    FRET FRM a
.endfunc
