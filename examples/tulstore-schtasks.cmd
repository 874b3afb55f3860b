@rem Registers a Windows task that files away D:\logs\app\system.log every
@rem day at 00:00 into the archives in D:\logs\archive.  tulstore.exe and
@rem zipnt.exe are in C:\Program Files\tulstore, which must be on the system
@rem Path: cmd.exe finds zipnt there (it looks in the archive folder first,
@rem so only administrators may write to that folder).  schtasks has no
@rem working-folder option, so the task changes folder itself.  Run from an
@rem administrator prompt.
schtasks /create /tn tulstore /sc daily /st 00:00 /ru SYSTEM /tr "cmd /c \"cd /d D:\logs\archive && \"C:\Program Files\tulstore\tulstore.exe\" D:\logs\app\system.log\""
