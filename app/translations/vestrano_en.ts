<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="it_IT">
<context>
    <name>Vestrano</name>
    <message>
        <source>Struttura Cartelle di Outlook</source>
        <translation>Outlook Folder Structure</translation>
    </message>
    <message>
        <source>Filtri di Selezione</source>
        <translation>Selection Filters</translation>
    </message>
    <message>
        <source>Posizione di Salvataggio</source>
        <translation>Save Location</translation>
    </message>
    <message>
        <source>Azioni</source>
        <translation>Actions</translation>
    </message>
    <message>
        <source>Opzioni</source>
        <translation>Options</translation>
    </message>
    <message>
        <source>Backup Completo per Cartelle</source>
        <translation>Full Backup by Folders</translation>
    </message>
    <message>
        <source>Rif. Periodo</source>
        <translation>Date Field</translation>
    </message>
    <message>
        <source>Inizio Periodo</source>
        <translation>Period Start</translation>
    </message>
    <message>
        <source>Fine Periodo</source>
        <translation>Period End</translation>
    </message>
    <message>
        <source>Avanzamento Operazioni</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>Qualsiasi Data</source>
        <translation>Any Date</translation>
    </message>
    <message>
        <source>Dimensione</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>Kb</source>
        <translation>KB</translation>
    </message>
    <message>
        <source>Qualsiasi Dimensione</source>
        <translation>Any Size</translation>
    </message>
    <message>
        <source>Directory di destinazione</source>
        <translation>Destination directory</translation>
    </message>
    <message>
        <source>Cartella di Outlook Selezionata</source>
        <translation>Selected Outlook File</translation>
    </message>
    <message>
        <source>Seleziona/Crea Cartella</source>
        <translation>Select/Create Folder</translation>
    </message>
    <message>
        <source>Seleziona file Outlook</source>
        <translation>Select Outlook File</translation>
    </message>
    <message>
        <source>Su File System</source>
        <translation>To File System</translation>
    </message>
    <message>
        <source>Su File di Outlook</source>
        <translation>To Outlook File</translation>
    </message>
    <message>
        <source>Priorità Programma</source>
        <translation>Program Priority</translation>
    </message>
    <message>
        <source>Con Cancellazione</source>
        <translation>With Deletion</translation>
    </message>
    <message>
        <source>Con Compressione</source>
        <translation>With Compression</translation>
    </message>
    <message>
        <source>Con struttura Servizio Informazioni</source>
        <translation>With Information Service structure</translation>
    </message>
    <message>
        <source>Solo compressione allegati</source>
        <translation>Compress attachments only</translation>
    </message>
    <message>
        <source>Backup</source>
        <translation>Backup</translation>
    </message>
    <message>
        <source>Lancia il backup delle cartelle selezionate</source>
        <translation>Back up the selected folders</translation>
    </message>
    <message>
        <source>Dimensione: maggiore o minore</source>
        <translation>Size: larger or smaller</translation>
    </message>
    <message>
        <source>Dimensione in Kb</source>
        <translation>Size in KB</translation>
    </message>
    <message>
        <source>Stato della copia</source>
        <translation>Copy status</translation>
    </message>
    <message>
        <source>&amp;?</source>
        <translation>&amp;?</translation>
    </message>
    <message>
        <source>&amp;....informazioni su</source>
        <translation>&amp;About...</translation>
    </message>
    <message>
        <source>Programma d&apos;archiviazione delle cartelle di Outlook </source>
        <translation>Outlook folder archiving program </translation>
    </message>
    <message>
        <source>Operazione interrotta.</source>
        <translation>Operation stopped.</translation>
    </message>
    <message>
        <source>Interrompi</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>Interrompe l&apos;operazione dopo l&apos;elemento in lavorazione (Esc)</source>
        <translation>Stops the operation after the item in hand (Esc)</translation>
    </message>
    <message>
        <source>Seleziona / Crea Cartella di Destinazione.</source>
        <translation>Select / Create Destination Folder.</translation>
    </message>
    <message>
        <source>Nessun file PST di Outlook selezionato!</source>
        <translation>No Outlook PST file selected!</translation>
    </message>
    <message>
        <source>Cartella in lavorazione: %1</source>
        <translation>Folder in progress: %1</translation>
    </message>
    <message>
        <source>Interrotto: %1 archiviati, %2 cancellati</source>
        <translation>Stopped: %1 archived, %2 deleted</translation>
    </message>
    <message>
        <source>Completato: %1 archiviati, %2 cancellati</source>
        <translation>Done: %1 archived, %2 deleted</translation>
    </message>
    <message>
        <source>Archivio</source>
        <translation>Store</translation>
    </message>
    <message>
        <source>Cartella</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>Archiviati</source>
        <translation>Archived</translation>
    </message>
    <message>
        <source>Saltati</source>
        <translation>Skipped</translation>
    </message>
    <message>
        <source>Lasciati</source>
        <translation>Left</translation>
    </message>
    <message>
        <source>Cancellati</source>
        <translation>Deleted</translation>
    </message>
    <message>
        <source>Destinazione</source>
        <translation>Destination</translation>
    </message>
    <message>
        <source>Cartelle dell&apos;operazione</source>
        <translation>Folders of the operation</translation>
    </message>
    <message>
        <source>%1 (copia della cartella intera)</source>
        <translation>%1 (whole-folder copy)</translation>
    </message>
    <message>
        <source>non letta: %1</source>
        <translation>not read: %1</translation>
    </message>
    <message>
        <source>La cartella %1 non può essere creata.</source>
        <translation>The folder %1 cannot be created.</translation>
    </message>
    <message>
        <source>Cartella (un nome nuovo crea la cartella):</source>
        <translation>Folder (a new name creates the folder):</translation>
    </message>
    <message>
        <source>Aperture file dati Outlook</source>
        <translation>Open Outlook data file</translation>
    </message>
    <message>
        <source>File (un nome nuovo crea un file dati nuovo):</source>
        <translation>File (a new name creates a new data file):</translation>
    </message>
    <message>
        <source>Sì</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>Ricevuto</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>Creato</source>
        <translation>Created</translation>
    </message>
    <message>
        <source>Modificato</source>
        <translation>Modified</translation>
    </message>
    <message>
        <source>Bassa</source>
        <translation>Low</translation>
    </message>
    <message>
        <source>Normale</source>
        <translation>Normal</translation>
    </message>
    <message>
        <source>Alta</source>
        <translation>High</translation>
    </message>
    <message>
        <source>Realtime</source>
        <translation>Realtime</translation>
    </message>
    <message>
        <source>Informazioni su </source>
        <translation>About </translation>
    </message>
    <message>
        <source>Versione </source>
        <translation>Version </translation>
    </message>
    <message>
        <source>Programma di archiviazione e manutenzione per Outlook e Exchange</source>
        <translation>Archiving and maintenance program for Outlook and Exchange</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>&amp;System Info...</source>
        <translation>&amp;System Info...</translation>
    </message>
    <message>
        <source>Le informazioni sul sistema non sono attualmente disponibili.</source>
        <translation>System information is not available at the moment.</translation>
    </message>
    <message>
        <source>Impossibile raggiungere le cartelle di posta.

Tentativo: aprire %1.
Errore: %2

Correggere il profilo (vedere il README) e riavviare il programma.</source>
        <translation>The mail folders cannot be reached.

Tried: to open %1.
Error: %2

Correct the profile (see the README) and start the program again.</translation>
    </message>
    <message>
        <source>il profilo %1</source>
        <translation>the profile %1</translation>
    </message>
    <message>
        <source>la cartella di posta predefinita ~/Maildir (nessun profilo in %1)</source>
        <translation>the default mail folder ~/Maildir (no profile in %1)</translation>
    </message>
    <message>
        <source>Nessuna cartella è spuntata nell&apos;albero: non è stato archiviato nulla.</source>
        <translation>No folder is ticked in the tree: nothing was archived.</translation>
    </message>
    <message>
        <source>Nessun elemento delle cartelle spuntate corrisponde ai filtri di selezione: non è stato archiviato nulla.</source>
        <translation>No item of the ticked folders matches the selection filters: nothing was archived.</translation>
    </message>
    <message>
        <source>Cartelle: %1. Elementi archiviati: %2, saltati: %3, lasciati nelle cartelle: %4, cancellati: %5.</source>
        <translation>Folders: %1. Items archived: %2, skipped: %3, left in the folders: %4, deleted: %5.</translation>
    </message>
    <message>
        <source>Registro: %1</source>
        <translation>Log: %1</translation>
    </message>
    <message>
        <source>Il registro %1 non ha potuto essere scritto: %2.</source>
        <translation>The log %1 could not be written: %2.</translation>
    </message>
    <message>
        <source>%1 elementi della cartella &quot;%2&quot; non sono stati raggiunti e restano nella cartella.</source>
        <translation>%1 items of the folder &quot;%2&quot; were not reached and stay in the folder.</translation>
    </message>
    <message>
        <source>Cartelle non elaborate, che restano come erano: %1.</source>
        <translation>Folders not handled, which stay as they were: %1.</translation>
    </message>
    <message>
        <source>Con Cancellazione gli elementi archiviati vengono cancellati dalle cartelle di origine: %1 elementi in %2 cartelle.

Continuare?</source>
        <translation>With Deletion the archived items are deleted from their folders: %1 items in %2 folders.

Go on?</translation>
    </message>
    <message>
        <source>Un&apos;operazione è in corso. Interromperla dopo l&apos;elemento in lavorazione e uscire?

Quanto è già stato archiviato resta.</source>
        <translation>An operation is in progress. Stop it after the item in hand and exit?

What has been archived stays.</translation>
    </message>
    <message>
        <source>Uscita</source>
        <translation>Exit</translation>
    </message>
</context>
</TS>
