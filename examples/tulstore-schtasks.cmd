@rem Registers a Windows task that files away D:\logs\app\system.log every
@rem day at 00:00 into the archives in D:\logs\archive.  tulstore.exe and
@rem zipnt must be on PATH.  schtasks has no working-folder option, so the
@rem task changes folder itself.  Run from an administrator prompt.
schtasks /create /tn tulstore /sc daily /st 00:00 /ru SYSTEM /tr "cmd /c \"cd /d D:\logs\archive && tulstore.exe D:\logs\app\system.log\""
