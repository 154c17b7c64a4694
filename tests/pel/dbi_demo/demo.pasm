; Module demo: one database served by a bare engine. serve(db, addr_file)
; opens the database folder, starts the remote-call layer on a port of its
; own, writes its address to addr_file, listens and serves for ever;
; count(s) is the number of component versions a script query selects.
.module demo
.source "demo.pasm"

.func serve(db: string, addr_file: string) : integer
    PUSH FRM db
    CCALL.1 SEG dbi:Dbi_init -> boolean
    JUMP false failed
    PUSH FRM db
    CCALL.1 SEG dbi:Dbi_open -> boolean
    JUMP false failed
    PUSH IMM integer 0
    PUSH IMM integer 0
    PUSH IMM integer 20
    CCALL.3 SEG rfc:Prfc_rfc_init -> boolean
    JUMP false failed
    PUSH FRM addr_file
    CCALL.0 SEG rfc:Prfc_self_addr -> string
    CCALL.2 SEG pelio:Pelio_write_file -> boolean
    JUMP false failed
    PUSH IMM integer 0
    PUSH SEG ""
    CCALL.2 SEG rfc:Prfc_listen -> boolean
    JUMP false failed
    PUSH IMM integer 0
    PCCALL.1 SEG rfc:Prfc_event_loop -> integer
    PCCALL.0 SEG dbi:Dbi_close -> integer
    PUSH IMM integer 0
    FRET STK 0
failed:
    PUSH IMM integer 1
    FRET STK 0
.endfunc

.func count(s: string) : integer
    PUSH FRM s
    CCALL.1 SEG dbi:Dbi_query_cvs -> array(integer)
    ARRAY size STK 0
    FRET STK 0
.endfunc
